#include "platform/board_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail("cannot open");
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
