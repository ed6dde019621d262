// Whole-file reading and writing, the way every part of the system does it:
// no partial writes, atomic replacement, and one lock between processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/os_handle.h"

namespace vyr {

/// The whole file at `path` (on Linux also a size-less /proc file), or
/// nullopt when it cannot be opened or read; `err`, when not null, then
/// receives an errno value (ENOENT for a missing file; on Windows the C
/// library's value nearest the system's error).
std::optional<std::string> ReadFile(const std::string& path, int* err = nullptr);

/// Writes all of `data` to the open file `handle`, going on after
/// interrupted and short writes. False on the first error (errno tells
/// which, on Windows as the C library's value nearest the system's error).
bool WriteAll(OsHandle handle, std::string_view data);

/// True when something exists at `path` (any kind of file).
bool FileExists(const std::string& path);

/// The characters after which the file name begins in a path: "/" on Linux;
/// "\\", "/" and a drive's ":" on Windows.
extern const char kFileNameSeparators[];

/// The separator this system writes between a path's parts: '/' on Linux,
/// '\\' on Windows.
extern const char kPathSeparator;

/// The folder part of `path`: "." when it has no separator, the root with
/// its separator for a file at the root ("/" on Linux; "\" or "c:\" on
/// Windows, where both '\' and '/' separate).
std::string DirName(const std::string& path);

/// Creates `dir` and any missing parents (on Linux with mode 0755,
/// regardless of the umask). False with the reason in *error (may be null).
bool MakeFolders(const std::string& dir, std::string* error);

/// Who may read a file that ReplaceFile writes.
enum class FileAccess {
  /// Users may read it, only its owner and administrators change it
  /// (Windows: SYSTEM and Administrators full control, Users read; Linux: a
  /// new file 0644, a replaced one keeps its mode).
  kUserReadable,
  /// No other account may open it (Windows: SYSTEM and Administrators
  /// only; Linux: 0600).
  kPrivate,
};

/// Replaces the file at `path` with `text` so that a reader sees either the
/// old or the new file whole, also after a power loss: a temporary file
/// beside it, flushed to the disk, then renamed over the old one (Linux:
/// fsync, rename, fsync of the folder; the new file keeps the old one's mode
/// and, where allowed, owner. Windows: a rename that writes through). The
/// temporary file is made new, open to no other account while written, and
/// never through a link anywhere on the path (Linux: the folders walked
/// without following links; Windows: the opened file's final path compared
/// with the one intended). False with the reason in *error (may be null).
bool ReplaceFile(const std::string& path, std::string_view text, std::string* error,
                 FileAccess access = FileAccess::kUserReadable);

/// Appends `text` to the file at `path` (created when missing, users may
/// read it) and flushes it to the disk before returning: what returned true
/// survives a power loss that follows at once. Never through a link
/// anywhere on the path, never to anything but a plain file. False with the
/// reason in *error (may be null).
bool AppendFileSynced(const std::string& path, std::string_view text, std::string* error);

/// An exclusive lock between processes on "<path>.lock", held until the
/// object is destroyed. The file at `path` itself cannot carry it when every
/// save replaces it.
class FileWriteLock {
 public:
  FileWriteLock() = default;
  ~FileWriteLock();
  FileWriteLock(const FileWriteLock&) = delete;
  FileWriteLock& operator=(const FileWriteLock&) = delete;

  /// Takes the lock for `path`, waiting up to 10 s for another holder. False
  /// with the reason in *error (may be null).
  bool Acquire(const std::string& path, std::string* error);

 private:
  // The system's side: opening the lock file into handle_, and one try to
  // lock it that does not wait. False, or kFailed, with the reason in
  // *error.
  enum class Try { kTaken, kBusy, kFailed };
  bool OpenLockFile(const std::string& lock_path, std::string* error);
  Try TryLock(const std::string& lock_path, std::string* error);

  OsHandle handle_ = kNoOsHandle;
};

}  // namespace vyr
