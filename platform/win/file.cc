// Files on Windows: paths are UTF-8 and may use '\' or '/'; the errno values
// reported are the C library's for the system's errors.
#include "platform/file.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/win/file_security.h"
#include "platform/win/owned_handle.h"
#include "platform/win/system_error.h"
#include "platform/win/wide_text.h"

// The system's header names its own function ReplaceFile.
#undef ReplaceFile

namespace vyr {
namespace {

// Errors without a case of their own come out as EIO, so a caller can tell apart only absent,
// denied, busy, full and already existing.
int ErrnoOf(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    default:
      return EIO;
  }
}

void SetError(std::string* error, const std::string& what, DWORD err) {
  if (error != nullptr) *error = what + ": " + SystemErrorText(err);
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::optional<std::string> ReadFile(const std::string& path, int* err) {
  // Sharing writes is what lets this open succeed while AppendFileSynced holds the same file open.
  const KernelHandle file(::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    if (err != nullptr) *err = ErrnoOf(::GetLastError());
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    // A failure part way drops what was read so far: the caller gets the whole text or nothing.
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
      if (err != nullptr) *err = ErrnoOf(::GetLastError());
      return std::nullopt;
    }
    // A successful read of 0 bytes marks the end, so an empty file gives an empty string and not
    // nullopt.
    if (n == 0) break;
    text.append(buf, n);
  }
  return text;
}

// Writes at most 1 MiB per call, because WriteFile counts in 32 bits, and goes on from wherever a
// short write stopped: 2.5 MiB takes three full writes. Empty data succeeds without a write. On
// failure errno is set, and part of the data may already be in the file.
bool WriteAll(OsHandle handle, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    // A write that moves no bytes counts as a failure, since the loop would otherwise never end.
    if (!::WriteFile(static_cast<HANDLE>(handle), data.data(), chunk, &n, nullptr) || n == 0) {
      errno = ErrnoOf(::GetLastError());
      return false;
    }
    data.remove_prefix(n);
  }
  return true;
}

// Also true for folders, which MakeFolders relies on. A failed query for whatever reason, denied
// access included, reads as absent.
bool FileExists(const std::string& path) {
  return ::GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

const char kFileNameSeparators[] = "\\/:";
const char kPathSeparator = '\\';

// Cuts the last name and the separators before it: "c:\a\b" gives "c:\a", "name" gives "." and
// "c:\x" gives "c:\". A trailing separator ends an empty last name, so "c:\a\" gives "c:\a".
std::string DirName(const std::string& path) {
  size_t slash = path.size();
  while (slash > 0 && !IsSeparator(path[slash - 1])) --slash;
  if (slash == 0) return ".";
  // Keep the separator of a root: "c:\" and "\", not "c:" (the current
  // folder of drive c) or "".
  size_t end = slash - 1;
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  if (end == 0 || (end == 2 && path[1] == ':')) return path.substr(0, end + 1);
  return path.substr(0, end);
}

// Climbs to the nearest folder that exists, then creates the missing ones on the way back down:
// with only "c:\" present, "c:\a\b" makes "c:\a" first. Folders already made stay when a later one
// fails.
bool MakeFolders(const std::string& dir, std::string* error) {
  if (dir.empty() || dir == "." || FileExists(dir)) return true;
  const std::string parent = DirName(dir);
  // DirName of a root returns the root itself; without this comparison a missing drive would
  // recurse without end.
  if (parent != dir && !MakeFolders(parent, error)) return false;
  // Another thread or process may create the folder after the check above, which is as good as
  // creating it here.
  if (!::CreateDirectoryW(Wide(dir).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    SetError(error, "cannot create folder " + dir, ::GetLastError());
    return false;
  }
  return true;
}

// Writes the text to a temporary file beside the target, flushes it and renames it over the
// target, so any failure before the rename leaves the old file as it was. The target's folder must
// already exist.
bool ReplaceFile(const std::string& path, std::string_view text, std::string* error,
                 FileAccess access) {
  // The two ids keep concurrent writers apart: "a.cfg" written by process 812, thread 44 goes
  // through "a.cfg.tmp812.44". Staying in the target's folder keeps the rename on one volume.
  const std::string tmp = path + ".tmp" + std::to_string(::GetCurrentProcessId()) + "." +
                          std::to_string(::GetCurrentThreadId());
  // Made new, open to no other account while it is written (it takes the
  // final file's permissions before it is renamed into place), and made
  // where it was meant to be: a link on the way would send the write, and
  // the rename, elsewhere.
  ::DeleteFileW(Wide(tmp).c_str());
  SecurityDescriptor security(access == FileAccess::kPrivate
                                  ? WindowsObjectKind::kPrivateFile
                                  : WindowsObjectKind::kUserReadableFile);
  // CREATE_NEW matters for the permissions: the system ignores the given descriptor when it opens
  // a file that already exists.
  KernelHandle file(::CreateFileW(Wide(tmp).c_str(), GENERIC_WRITE | DELETE, 0,
                                  security.attributes(), CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    SetError(error, "cannot create " + tmp, ::GetLastError());
    return false;
  }
  std::string why;
  if (!OpenedAsNamed(file.get(), tmp, &why)) {
    file.reset();
    if (error != nullptr) *error = "cannot write " + path + ": " + why;
    return false;
  }
  const bool written = WriteAll(file.get(), text) && ::FlushFileBuffers(file.get());
  // Taken before the handle is closed, as closing may change the thread's last error.
  const DWORD write_err = ::GetLastError();
  // The file was opened without sharing, so neither the rename nor the deletes below could work
  // while this handle is open.
  file.reset();
  if (!written) {
    SetError(error, "cannot write " + tmp, write_err);
    ::DeleteFileW(Wide(tmp).c_str());
    return false;
  }
  // The rename replaces the old file whole; write-through makes it durable
  // before the call returns.
  if (!::MoveFileExW(Wide(tmp).c_str(), Wide(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    SetError(error, "cannot rename " + tmp + " to " + path, ::GetLastError());
    ::DeleteFileW(Wide(tmp).c_str());
    return false;
  }
  return true;
}

FileWriteLock::~FileWriteLock() {
  if (handle_ != kNoOsHandle) ::CloseHandle(static_cast<HANDLE>(handle_));  // releases the lock
}

// Adds the text at the end of the file, creating the file if needed, and flushes it to disk before
// returning. The permissions given here apply only on creation. A failed write may leave part of
// the text behind.
bool AppendFileSynced(const std::string& path, std::string_view text, std::string* error) {
  SecurityDescriptor security(WindowsObjectKind::kUserReadableFile);
  // Append access alone makes the system place each write at the current end of file. Writing is
  // not shared, so a second appender fails to open the file until this one closes it.
  KernelHandle file(::CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, security.attributes(),
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
  if (!file) {
    SetError(error, "cannot open " + path, ::GetLastError());
    return false;
  }
  std::string why;
  BY_HANDLE_FILE_INFORMATION info{};
  // The open stops at a link instead of following it, and the link's own path would match in
  // OpenedAsNamed, so a link as the last part has to be caught by its attribute.
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    if (error != nullptr) *error = "cannot write " + path + ": it is not a plain file";
    return false;
  }
  if (!OpenedAsNamed(file.get(), path, &why)) {
    if (error != nullptr) *error = "cannot write " + path + ": " + why;
    return false;
  }
  const bool ok = WriteAll(file.get(), text) && ::FlushFileBuffers(file.get());
  const DWORD err = ::GetLastError();
  file.reset();
  if (!ok) SetError(error, "cannot write " + path, err);
  return ok;
}

bool FileWriteLock::OpenLockFile(const std::string& lock_path, std::string* error) {
  // Open to no other account, which could otherwise hold off every writer.
  SecurityDescriptor security(WindowsObjectKind::kPrivateFile);
  // Reading and writing are shared so that rivals can all open the file and compete in TryLock.
  // Deleting is not, so the name cannot move to a new file while someone holds this one open.
  const HANDLE file = ::CreateFileW(Wide(lock_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, security.attributes(),
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    SetError(error, "cannot open lock file " + lock_path, ::GetLastError());
    return false;
  }
  handle_ = file;
  return true;
}

// Makes one attempt and returns at once; any waiting is up to the caller. OpenLockFile must have
// succeeded before.
FileWriteLock::Try FileWriteLock::TryLock(const std::string& lock_path, std::string* error) {
  // The zeroed offset and the largest possible length cover the whole file, and a range may reach
  // past the end, so an empty lock file works too.
  OVERLAPPED whole{};
  if (::LockFileEx(static_cast<HANDLE>(handle_),
                   LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole))
    return Try::kTaken;
  const DWORD err = ::GetLastError();
  // The lock belongs to the handle, so a second handle in the same process is also told busy.
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return Try::kBusy;
  SetError(error, "cannot lock " + lock_path, err);
  return Try::kFailed;
}

}  // namespace vyr
