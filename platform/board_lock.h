// The lock that makes one process at a time the user of the board: the tool
// or the window holds it from before it stops the daemon's service to after
// it has started it again. Linux: an advisory lock (flock) on a file under
// the runtime folder. Windows: the same file opened so that no other process
// can open it for writing; the system closes it, and so frees the lock, when
// its holder ends however it ends.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os_handle.h"
#include "platform/process.h"

namespace vyr {

/// Who holds the lock, as its holder wrote it.
struct LockHolder {
  ProcessId pid = 0;
  uint64_t since = 0;   // seconds since 1970 (UTC)
  std::string program;  // the holder's program and command, for people
};

class BoardLock {
 public:
  enum class Take { kTaken, kBusy, kFailed };

  /// The lock at `path` (made when missing; its folder too on Windows).
  explicit BoardLock(std::string path) : path_(std::move(path)) {}
  ~BoardLock() { Unlock(); }
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;

  const std::string& path() const { return path_; }

  /// Takes the lock without waiting and writes `me` into it for others to
  /// read. kBusy: another process holds it. kFailed: the file cannot be
  /// made, locked or written, with the reason in *error.
  Take TryLock(const LockHolder& me, std::string* error);

  /// Frees the lock when held.
  void Unlock();

  bool held() const { return handle_ != kNoOsHandle; }

  /// What the holder of the lock at `path` wrote; false when it cannot be
  /// read (no holder yet, or one that has not written itself in yet).
  static bool ReadHolder(const std::string& path, LockHolder* holder);

  /// The process that holds the lock at `path` by the system's own account,
  /// for a holder that wrote no line (one that is no user of the board);
  /// 0 when the system does not tell. Linux: the file's lock in /proc/locks.
  /// Windows: 0 (who keeps a file open is not asked of the system).
  static ProcessId Locker(const std::string& path);

 private:
  // The line a holder writes into the lock: "<pid> <since> <program>\n".
  static std::string HolderText(const LockHolder& holder);

  std::string path_;
  OsHandle handle_ = kNoOsHandle;
};

}  // namespace vyr
