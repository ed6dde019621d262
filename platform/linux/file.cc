/*
 * Reads, replaces and appends to files through plain POSIX calls, and runs the lock file behind
 * FileWriteLock. Both writers first walk to the target's folder without following links, then work
 * relative to that folder's descriptor, so a folder swapped in later cannot redirect them.
 * ReplaceFile fills a temporary file and renames it over the target, while AppendFileSynced writes
 * in place; each reports success only after fsync. OpenLockFile has to succeed before TryLock,
 * which locks the handle it stored.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/linux/no_follow.h"

namespace vyr {
namespace {

void SetError(std::string* error, const std::string& what, int err) {
  if (error != nullptr) *error = what + ": " + std::strerror(err);
}

}  // namespace

// Reads until read returns 0. An empty file gives an empty string, not nullopt; an error part way
// through discards what was read so far. *err is set on failure only.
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

// A short write is normal, so the view shrinks by what was taken: of 10 bytes with 4 accepted, the
// next call offers 6. Empty data succeeds without a call. On failure, part of the data may already
// be written.
bool WriteAll(OsHandle fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, and callers build their message from errno.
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

// Cuts at the last slash, so "a/b/" gives "a/b", and LastName gives an empty name for it.
std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 keeps the leading
// slash from yielding an empty prefix. Only folders made here get their mode set; those already
// present keep theirs.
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

// Opens one name at a time from "/" or ".": "/var//log" opens "var", passes over the empty name,
// then opens "log". The caller owns the returned descriptor, which is O_PATH and so cannot be read
// or synced. On failure the result is -1 with errno set.
int OpenFolderNoFollow(const std::string& dir) {
  int fd = ::open(!dir.empty() && dir[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t pos = 0;
  while (fd >= 0 && pos < dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    const std::string name = dir.substr(pos, slash - pos);
    pos = slash + 1;
    if (name.empty() || name == ".") continue;
    // O_NOFOLLOW covers only the last name of a path, which is why each name gets an openat of its
    // own.
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Closing the parent may change errno, which callers use to tell a link from other failures.
    const int err = errno;
    ::close(fd);
    fd = next;
    errno = err;
  }
  return fd;
}

std::string LastName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// The folder of `path` reached without a link, or -1 with *error.
int FolderOf(const std::string& path, std::string* error) {
  const std::string dir = DirName(path);
  const int fd = OpenFolderNoFollow(dir);
  if (fd < 0) {
    const int err = errno;
    SetError(error,
             err == ELOOP || err == ENOTDIR ? "the path " + dir + " goes through a link"
                                            : "cannot open folder " + dir,
             err);
  }
  return fd;
}

// A new file beside `name` in the folder `dir_fd`, made by this process
// alone, never through a link: its descriptor, its name in *tmp.
int CreateTemporary(int dir_fd, const std::string& name, std::string* tmp) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The seed only has to make clashes between writers rare; O_EXCL below is what guarantees a new
  // file.
  uint64_t seed = static_cast<uint64_t>(::getpid()) * 2654435761u ^
                  static_cast<uint64_t>(::time(nullptr)) ^ reinterpret_cast<uintptr_t>(tmp);
  for (int attempt = 0; attempt < 100; ++attempt) {
    *tmp = name + ".tmp.";
    for (int i = 0; i < 6; ++i) {
      // The low bits of such a generator repeat after short periods, so the letter is picked from
      // higher ones.
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      *tmp += kLetters[(seed >> 33) % 36];
    }
    const int fd =
        ::openat(dir_fd, tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name already in use is worth another try; other errors go straight back with errno
    // intact.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

// The rename is the step that publishes the text: before it, readers of the path see the old file
// whole, after it the new one whole. A failure before that point leaves the old file untouched. If
// only the final folder sync fails, the result is false although the new text is already in place.
bool ReplaceFile(const std::string& path, std::string_view text, std::string* error,
                 FileAccess access) {
  const int dir_path_fd = FolderOf(path, error);
  if (dir_path_fd < 0) return false;
  // A real descriptor of the folder, for its fsync.
  const int dir_fd = ::openat(dir_path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(dir_path_fd);
  if (dir_fd < 0) {
    SetError(error, "cannot open folder " + DirName(path), errno);
    return false;
  }
  const std::string name = LastName(path);
  struct stat old {};
  // A link at the name does not count as an existing file: its mode and owner are not copied, and
  // the rename replaces the link itself, not what it points to.
  const bool existed =
      ::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  std::string tmp;
  const int fd = CreateTemporary(dir_fd, name, &tmp);
  if (fd < 0) {
    SetError(error, "cannot create a temporary file beside " + path, errno);
    ::close(dir_fd);
    return false;
  }
  // Takes the error by value because the cleanup calls may change errno. It does not close the
  // temporary file's descriptor, so that must be done before calling it.
  auto fail = [&](const std::string& what, int err) {
    SetError(error, what, err);
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    ::close(dir_fd);
    return false;
  };
  // kPrivate wins even over an existing file's mode. Otherwise a 0640 file stays 0640 and a new
  // one gets 0644, whatever the umask, since fchmod ignores it.
  const mode_t mode = access == FileAccess::kPrivate ? 0600
                      : existed                      ? (old.st_mode & 07777)
                                                     : 0644;
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("cannot chmod " + tmp, err);
  }
  if (existed && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    // Keeping the owner is a courtesy; an unprivileged writer cannot.
  }
  // The data must reach the disk before the rename, or a crash could leave the name on an
  // incomplete file.
  if (!WriteAll(fd, text) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("cannot write " + tmp, err);
  }
  if (::close(fd) != 0) return fail("cannot write " + tmp, errno);
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0)
    return fail("cannot rename " + tmp + " to " + path, errno);
  const bool synced = ::fsync(dir_fd) == 0;
  const int sync_err = errno;
  ::close(dir_fd);
  if (!synced) {
    SetError(error, "cannot sync folder " + DirName(path), sync_err);
    return false;
  }
  return true;
}

FileWriteLock::~FileWriteLock() {
  if (handle_ >= 0) ::close(handle_);  // closing releases the lock
}

// Not atomic: a failed write can leave part of the text at the end of the file. O_NONBLOCK keeps
// the open from hanging on a FIFO, and the fstat check then turns away whatever is not a regular
// file.
bool AppendFileSynced(const std::string& path, std::string_view text, std::string* error) {
  const int dir_fd = FolderOf(path, error);
  if (dir_fd < 0) return false;
  const int fd =
      ::openat(dir_fd, LastName(path).c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  const int open_err = errno;
  ::close(dir_fd);
  if (fd < 0) {
    SetError(error, open_err == ELOOP ? path + " is a symbolic link" : "cannot open " + path,
             open_err);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (error != nullptr) *error = path + " is not a plain file";
    return false;
  }
  const bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok && error != nullptr) *error = "cannot write " + path + ": " + strerror(err);
  return ok;
}

bool FileWriteLock::OpenLockFile(const std::string& lock_path, std::string* error) {
  // No other account may open it, and so hold off every writer.
  handle_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (handle_ < 0) {
    SetError(error, "cannot open lock file " + lock_path, errno);
    return false;
  }
  (void)::fchmod(handle_, 0600);  // one made by an older version was open to all
  return true;
}

// Does not wait. An interrupted call counts as busy, so the caller may simply try again. The
// handle stays open whatever the result; lock_path serves only the message.
FileWriteLock::Try FileWriteLock::TryLock(const std::string& lock_path, std::string* error) {
  if (::flock(handle_, LOCK_EX | LOCK_NB) == 0) return Try::kTaken;
  if (errno == EWOULDBLOCK || errno == EINTR) return Try::kBusy;
  SetError(error, "cannot lock " + lock_path, errno);
  return Try::kFailed;
}

}  // namespace vyr
