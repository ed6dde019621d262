/*
 * Formats time stamps and log lines, appends them to a log file and mirrors them to standard error
 * without waiting for a slow reader. LogFileHandle needs a successful Open before its size, append
 * and truncate calls can work. IsNamedBy tells whether a path still leads to the held file, while
 * DeleteFileAt and RenameFileAt act on names alone and leave an open handle as it is. StderrMirror
 * is set up once, then carries unsent text and a count of dropped lines from one Write to the
 * next.
 */
#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/file.h"
#include "platform/linux/no_follow.h"

namespace vyr {

// The layout of date and time follows the process's locale.
std::string LocalTimeStamp() {
  time_t now = ::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char buf[128];
  size_t n = strftime(buf, sizeof buf, "%x %X", &local);
  return std::string(buf, n);
}

std::string LocalTimeText(int64_t unix_seconds) {
  const auto t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  // Fails when the year does not fit struct tm.
  if (localtime_r(&t, &local) == nullptr) return "?";
  char buf[64];
  const size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

std::string LogLineText(std::string_view stamp, std::string_view message) {
  std::string line;
  // The 4 is the three characters of " - " and the newline.
  line.reserve(stamp.size() + message.size() + 4);
  line.append(stamp).append(" - ").append(message).append("\n");
  return line;
}

// The old file is closed first, so after a failed Open no file is held. *why is filled only for
// kUnavailable; the other results speak for themselves.
LogFileHandle::OpenResult LogFileHandle::Open(const std::string& path, std::string* why) {
  Close();
  if (path.empty()) {
    if (why != nullptr) *why = "the path is empty";
    return OpenResult::kUnavailable;
  }
  // The folders reached one name at a time: a link on the way, put there
  // by whoever may write a folder above, is refused like one at the name.
  const int dir_fd = OpenFolderNoFollow(DirName(path));
  if (dir_fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return OpenResult::kLink;
    if (why != nullptr) *why = std::strerror(errno);
    return OpenResult::kUnavailable;
  }
  const std::string name = LastName(path);
  struct stat st {};
  // A missing file is no error here: it falls through to the openat, which creates it.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) ::close(dir_fd);
    if (S_ISLNK(st.st_mode)) return OpenResult::kLink;
    if (!S_ISREG(st.st_mode)) return OpenResult::kNotRegular;
  }
  // Not following a link at the last name, should one be put there since,
  // and without blocking: a FIFO put there must not hang us.
  int fd = ::openat(dir_fd, name.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW,
                    0644);
  const int open_err = errno;
  ::close(dir_fd);
  errno = open_err;
  if (fd < 0) {
    if (errno == ELOOP) return OpenResult::kLink;
    // EISDIR means a folder, ENXIO a FIFO that nobody reads or a socket.
    if (errno == EISDIR || errno == ENXIO) return OpenResult::kNotRegular;
    if (why != nullptr) *why = std::strerror(errno);
    return OpenResult::kUnavailable;
  }
  // The name may have changed since the first check, and a FIFO with a reader opens without error,
  // so the opened file itself is examined.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return OpenResult::kNotRegular;
  }
  handle_ = fd;
  return OpenResult::kOpened;
}

void LogFileHandle::Close() {
  if (handle_ == kNoOsHandle) return;
  ::close(handle_);
  handle_ = kNoOsHandle;
}

bool LogFileHandle::Size(int64_t* size) const {
  struct stat st {};
  if (handle_ == kNoOsHandle || ::fstat(handle_, &st) != 0) return false;
  *size = static_cast<int64_t>(st.st_size);
  return true;
}

// Writes the text in one call and takes back a partial write. With 1000 bytes in the file and 30
// of 80 accepted, the file is cut back to 1000, so no torn line stays.
LogFileHandle::WriteResult LogFileHandle::AppendWhole(std::string_view text) {
  struct stat st {};
  if (handle_ == kNoOsHandle || ::fstat(handle_, &st) != 0) return WriteResult::kFailed;
  const off_t before = st.st_size;
  ssize_t n;
  do {
    n = ::write(handle_, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(text.size())) return WriteResult::kWritten;
  // A short write sets no errno; it is taken as a full disk.
  const int error = n < 0 ? errno : ENOSPC;
  if (n > 0 && ::ftruncate(handle_, before) != 0) {
    // The piece cannot be taken back; end it so the next line starts clean.
    (void)!::write(handle_, "\n", 1);
  }
  return error == ENOSPC ? WriteResult::kDiskFull : WriteResult::kFailed;
}

bool LogFileHandle::Truncate() { return handle_ != kNoOsHandle && ::ftruncate(handle_, 0) == 0; }

// Compares device and inode, so a file renamed away and replaced at the path no longer matches. A
// missing path gives false; other errors leave the question open and give true.
bool LogFileHandle::IsNamedBy(const std::string& path) const {
  struct stat named {
  }, held{};
  if (::lstat(path.c_str(), &named) != 0) return errno != ENOENT && errno != ENOTDIR;
  if (::fstat(handle_, &held) != 0) return true;
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

bool DeleteFileAt(const std::string& path) {
  const int dir_fd = OpenFolderNoFollow(DirName(path));
  if (dir_fd < 0) return false;
  // Removes a link itself, never its target, and fails on a folder.
  const bool ok = ::unlinkat(dir_fd, LastName(path).c_str(), 0) == 0;
  ::close(dir_fd);
  return ok;
}

// An existing file at the new name is replaced. Both names must be on one file system, or renameat
// fails.
bool RenameFileAt(const std::string& from, const std::string& to) {
  const int from_fd = OpenFolderNoFollow(DirName(from));
  if (from_fd < 0) return false;
  const int to_fd = OpenFolderNoFollow(DirName(to));
  const bool ok =
      to_fd >= 0 && ::renameat(from_fd, LastName(from).c_str(), to_fd, LastName(to).c_str()) == 0;
  ::close(from_fd);
  if (to_fd >= 0) ::close(to_fd);
  return ok;
}

// A socket (the journal's stream) is written with MSG_DONTWAIT; a pipe or
// terminal is reopened through /proc as a description of our own with
// O_NONBLOCK, so that the flag does not leak to other holders of the same
// pipe.
void StderrMirror::Setup() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return;
  handle_ = STDERR_FILENO;
  if (S_ISSOCK(st.st_mode)) {
    socket_ = true;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // A failed open falls back to setting the flag on the shared description.
    int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      handle_ = fd;
      owned_ = true;
    } else {
      int flags = ::fcntl(STDERR_FILENO, F_GETFL);
      if (flags >= 0) ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    }
  }
}

// Unsent text goes first, so a line cut short is finished before another starts. If 60 of 100
// bytes are accepted, the other 40 wait in rest_; while some of them remain, new lines are dropped
// and counted.
void StderrMirror::Write(const std::string& line) {
  if (handle_ == kNoOsHandle) return;
  if (!rest_.empty()) {
    intptr_t n = Put(rest_);
    if (n > 0) rest_.erase(0, static_cast<size_t>(n));
    if (!rest_.empty()) {
      ++dropped_;
      return;
    }
  }
  std::string text;
  if (dropped_ > 0)
    text = LogLineText(LocalTimeStamp(),
                       std::to_string(dropped_) + " log lines were not shown on standard error");
  text += line;
  intptr_t n = Put(text);
  if (n <= 0) {
    ++dropped_;
    return;
  }
  // Even a partial write clears the count, because the remainder of the notice is kept in rest_.
  dropped_ = 0;
  if (static_cast<size_t>(n) < text.size()) rest_ = text.substr(static_cast<size_t>(n));
}

// May send only part of the text, and gives -1 when the reader is not keeping up. MSG_NOSIGNAL
// stops a closed socket from raising SIGPIPE.
intptr_t StderrMirror::Put(const std::string& text) {
  for (;;) {
    ssize_t n = socket_ ? ::send(handle_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                        : ::write(handle_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace vyr
