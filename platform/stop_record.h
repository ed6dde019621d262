// The record of which process has stopped the service to use the board's
// port and not yet started it again. A stop whose maker can no longer start
// the service (killed, crashed) is found by the next tool or window, which
// then takes it over, instead of leaving the PC unwatched for good.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace vyr {

/// The daemon's service, whose stops by the tools and the window are recorded.
inline constexpr const char* kDaemonServiceName = "vyr_lumo_service";

/// The folder for run-time files: $VYR_LUMO_RUNTIME_DIR when set and not
/// empty; otherwise /run on Linux, %ProgramData%\VYR Lumo on Windows.
std::string RuntimeDirectory();

/// The folder of the daemon's status file: $VYR_LUMO_RUNTIME_DIR when set
/// and not empty; otherwise /run/vyr_lumo (the unit's RuntimeDirectory=) on
/// Linux, the runtime folder (%ProgramData%\VYR Lumo) on Windows.
std::string StatusDirectory();

/// The folder of what the daemon keeps across restarts (its reset
/// history): $VYR_LUMO_STATE_DIR when set and not empty; otherwise
/// /var/lib/vyr_lumo (the unit's StateDirectory=) on Linux,
/// %ProgramData%\VYR Lumo on Windows.
std::string StateDirectory();

/// The file `name` in the folder `dir`, with the system's separator.
std::string PathInFolder(const std::string& dir, const std::string& name);

/// The file "<service>.stopped" in the runtime folder, holding "<pid> <start
/// time>\n" of the stopping process; the start time (see ProcessStartTime)
/// tells that process from a later one given the same pid.
class ServiceStopRecord {
 public:
  /// The record of the service named `service_name` in RuntimeDirectory().
  static ServiceStopRecord ForService(const std::string& service_name);
  /// A record at `path`.
  explicit ServiceStopRecord(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  /// Records this process as the one that stops the service, replacing any
  /// record. Made before the stop is asked for, so that no moment passes
  /// with the service stopped and nothing said. False, with the reason in
  /// *error, when it cannot be written.
  bool Claim(std::string* error = nullptr) const;

  /// Removes the record when it names this process.
  void Release() const;

  /// Removes the record, whoever it names: the service runs again.
  void Clear() const;

  /// True when there is a record whose process no longer runs (or which
  /// cannot be read), with the pid it names in *gone (0 when unreadable).
  bool FindOrphan(ProcessId* gone = nullptr) const;

  /// True when the record names process `pid` started at `start_time`.
  bool Names(ProcessId pid, uint64_t start_time) const;

  /// For a caller that finds the service stopped: when the record names a
  /// process that no longer exists (or cannot be read), claims it and
  /// returns true, with the pid it named in *gone (0 when unreadable).
  /// False when there is no record, it names a live process or it cannot be
  /// claimed.
  bool TakeOverOrphan(ProcessId* gone = nullptr, std::string* error = nullptr) const;

 private:
  // The system's side. The record's text, or nullopt when it cannot be read
  // (*missing then tells whether there is none); on Linux at most its first
  // 63 bytes, read without following a link or blocking.
  std::optional<std::string> ReadText(bool* missing) const;
  // Writes `text` as the record so that a reader sees all of it or none; on
  // Windows the runtime folder is made first when missing. False, with the
  // reason in *error.
  bool WriteText(const std::string& text, std::string* error) const;

  std::string path_;
};

/// This process's id.
ProcessId CurrentProcessId();

/// The start time of process `pid` (clock ticks after boot on Linux, its
/// creation time on Windows), or 0 when no such process runs: a process that
/// has ended and not yet been reaped (a zombie) runs no more.
uint64_t ProcessStartTime(ProcessId pid);

/// Waits until the process `pid` whose start time is `start_time` has
/// ended; returns at once when it has ended already or `pid` now names
/// another process. Linux: a pidfd, which polls readable once the process
/// has ended, zombie or not. Windows: the process's handle.
void WaitForProcessEnd(ProcessId pid, uint64_t start_time);

/// Starts `argv` (argv[0] a full path) detached from this process, with
/// this process's environment: it outlives this process, and this process
/// has no child to wait for. False, with the reason in *error, when it
/// could not be started.
bool StartDetached(const std::vector<std::string>& argv, std::string* error);

}  // namespace vyr
