#include "platform/board_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "platform/file.h"

namespace vyr {

BoardLock::Take BoardLock::TryLock(const LockHolder& me, std::string* error) {
  if (held()) return Take::kTaken;
  auto fail = [&](const char* what) {
    const int e = errno;
    if (error != nullptr) *error = std::string(what) + " " + path_ + ": " + std::strerror(e);
    return Take::kFailed;
  };
  // Never removed: a file unlinked while another process waits on its lock
  // would let two hold "the" lock at once.
  // No other account may open it: a reader may take a flock as well as a
  // writer, and would hold every tool and the window off the board.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot open");
  // One made by an older version was open to all; its owner closes it.
  (void)::fchmod(fd, 0600);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return Take::kBusy;
    errno = e;
    return fail("cannot lock");
  }
  const std::string text = HolderText(me);
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    if (errno == 0) errno = ENOSPC;
    const Take t = fail("cannot write");
    ::close(fd);
    return t;
  }
  handle_ = fd;
  return Take::kTaken;
}

ProcessId BoardLock::Locker(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  const auto locks = ReadFile("/proc/locks");
  if (!locks) return 0;
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10985746 0 EOF"; a process that
  // waits for the lock has a line of its own with "->" after the number.
  std::istringstream lines(*locks);
  for (std::string line; std::getline(lines, line);) {
    char kind[16] = {};
    unsigned long pid = 0, inode = 0;
    unsigned int major_dev = 0, minor_dev = 0;
    if (std::sscanf(line.c_str(), "%*s %15s %*s %*s %lu %x:%x:%lu", kind, &pid, &major_dev,
                    &minor_dev, &inode) != 5)
      continue;
    if (std::strcmp(kind, "FLOCK") == 0 && inode == st.st_ino && major_dev == major(st.st_dev) &&
        minor_dev == minor(st.st_dev))
      return static_cast<ProcessId>(pid);
  }
  return 0;
}

void BoardLock::Unlock() {
  if (!held()) return;
  // The text goes first: a reader never names a holder that has let go.
  if (::ftruncate(handle_, 0) != 0) {
    // the lock is freed all the same
  }
  ::close(handle_);
  handle_ = kNoOsHandle;
}

}  // namespace vyr
