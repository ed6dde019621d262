/*
 * Judges, makes and repairs the folders and files of a service by role, using calls that do not
 * follow a link in the last part of the path. JudgeObjectAt gathers type, owner and mode for
 * JudgePosixObject, and SetObjectPermissions sets the mode of that same role, both through KindOf.
 * Nothing is kept between calls, so each answer describes the disk only at that moment.
 */
#include "platform/service_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file.h"

namespace vyr {
namespace {

void SetError(std::string* error, const std::string& what, int err) {
  if (error != nullptr) *error = what + ": " + std::strerror(err);
}

PosixObjectKind KindOf(ObjectRole role) {
  switch (role) {
    case ObjectRole::kServiceFolder:
      return PosixObjectKind::kFolder;
    case ObjectRole::kPrivateFile:
      return PosixObjectKind::kPrivateFile;
    case ObjectRole::kUserReadableFile:
      return PosixObjectKind::kUserReadableFile;
  }
  return PosixObjectKind::kFolder;
}

}  // namespace

const bool kInstallMakesServiceFolder = false;

TrustJudgement JudgeObjectAt(const std::string& path, ObjectRole role, bool* missing) {
  struct stat st {};
  *missing = false;
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as missing; another failure, such as EACCES, is a refusal, so an object
    // that cannot be examined is not taken for an absent one.
    if (errno == ENOENT) {
      *missing = true;
      return {};
    }
    return {TrustVerdict::kRefused, std::string("cannot be looked at: ") + std::strerror(errno)};
  }
  PosixObject object;
  object.type = S_ISLNK(st.st_mode)   ? PosixType::kLink
                : S_ISDIR(st.st_mode) ? PosixType::kFolder
                : S_ISREG(st.st_mode) ? PosixType::kFile
                                      : PosixType::kOther;
  object.uid = st.st_uid;
  // Drops the type bits but keeps setuid, setgid and sticky: 0100644 becomes 0644.
  object.mode = st.st_mode & 07777;
  return JudgePosixObject(object, ::geteuid(), KindOf(role));
}

bool MakeServiceFolder(const std::string& dir, std::string* error) {
  const std::string parent = DirName(dir);
  if (parent != dir && !MakeFolders(parent, error)) return false;
  // Fails with EEXIST if the name is taken, even by a link, so an existing object is not adopted.
  // The umask can narrow this mode, hence the explicit setting afterwards.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    SetError(error, "cannot create folder " + dir, errno);
    return false;
  }
  return SetObjectPermissions(dir, ObjectRole::kServiceFolder, error);
}

bool SetObjectPermissions(const std::string& path, ObjectRole role, std::string* error) {
  // O_NONBLOCK keeps the open from waiting on a FIFO for a writer.
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                    (role == ObjectRole::kServiceFolder ? O_DIRECTORY : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    SetError(error, "cannot open " + path, errno);
    return false;
  }
  // Works on the opened object, even if the path has since been given to another.
  const bool ok = ::fchmod(fd, PosixModeOf(KindOf(role))) == 0;
  // Saved first because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) SetError(error, "cannot change the mode of " + path, err);
  return ok;
}

bool MoveAside(const std::string& from, const std::string& to, std::string* error) {
  // A rename neither follows a link at its source nor, told so, replaces
  // what lies at its target.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    SetError(error, "cannot rename " + from + " to " + to, errno);
    return false;
  }
  return true;
}

bool IsFolderAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return names;
  // On success the stream owns fd and closedir closes it.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

}  // namespace vyr
