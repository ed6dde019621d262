#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vyr {
namespace {

void SetError(std::string* error, const std::string& what, int err) {
  if (error != nullptr) *error = what + ": " + std::strerror(err);
}

}  // namespace

std::optional<std::string> ReadFile(const std::string& path, int* err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err != nullptr) *err = errno;
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (err != nullptr) *err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

bool WriteAll(OsHandle fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

const char kFileNameSeparators[] = "/";
const char kPathSeparator = '/';

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool MakeFolders(const std::string& dir, std::string* error) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) == 0) {
      ::chmod(prefix.c_str(), 0755);  // regardless of the umask
    } else if (errno != EEXIST) {
      SetError(error, "cannot create folder " + prefix, errno);
      return false;
    }
  }
  return true;
}

bool ReplaceFile(const std::string& path, std::string_view text, std::string* error) {
  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0;
  std::string tmp = path + ".tmp.XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    SetError(error, "cannot create a temporary file beside " + path, errno);
    return false;
  }
  auto fail = [&](const std::string& what) {
    SetError(error, what, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  };
  if (::fchmod(fd, existed ? (old.st_mode & 07777) : 0644) != 0) return fail("cannot chmod " + tmp);
  if (existed && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    // Keeping the owner is a courtesy; an unprivileged writer cannot.
  }
  if (!WriteAll(fd, text)) return fail("cannot write " + tmp);
  if (::fsync(fd) != 0) return fail("cannot sync " + tmp);
  if (::close(fd) != 0) {
    SetError(error, "cannot write " + tmp, errno);
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    SetError(error, "cannot rename " + tmp + " to " + path, errno);
    ::unlink(tmp.c_str());
    return false;
  }
  const std::string dir = DirName(path);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    SetError(error, "cannot open folder " + dir, errno);
    return false;
  }
  const bool synced = ::fsync(dir_fd) == 0;
  const int sync_err = errno;
  ::close(dir_fd);
  if (!synced) {
    SetError(error, "cannot sync folder " + dir, sync_err);
    return false;
  }
  return true;
}

FileWriteLock::~FileWriteLock() {
  if (handle_ >= 0) ::close(handle_);  // closing releases the lock
}

bool AppendFileSynced(const std::string& path, std::string_view text, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error != nullptr) *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  const bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok && error != nullptr) *error = "cannot write " + path + ": " + strerror(err);
  return ok;
}

bool FileWriteLock::OpenLockFile(const std::string& lock_path, std::string* error) {
  handle_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (handle_ < 0) {
    SetError(error, "cannot open lock file " + lock_path, errno);
    return false;
  }
  return true;
}

FileWriteLock::Try FileWriteLock::TryLock(const std::string& lock_path, std::string* error) {
  if (::flock(handle_, LOCK_EX | LOCK_NB) == 0) return Try::kTaken;
  if (errno == EWOULDBLOCK || errno == EINTR) return Try::kBusy;
  SetError(error, "cannot lock " + lock_path, errno);
  return Try::kFailed;
}

}  // namespace vyr
