// The daemon's side of the service manager: readiness and keep-alive
// notifications, stop signals, system shutdown detection, and installing
// the program as a systemd unit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/os_handle.h"

namespace vyr {

/// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread; call it in main
/// before any thread is created so that every thread inherits the mask and
/// only WaitForStopSignal() receives them.
void BlockStopSignals();

/// Makes a write to a pipe or socket whose reader went away fail with an
/// error instead of ending the process (programs started later get the
/// default back). Call it in main before any thread is created.
void IgnoreBrokenPipes();

/// Waits for SIGTERM or SIGINT and returns the signal number; runs
/// `on_hangup` (when given) at each SIGHUP and goes on waiting.
int WaitForStopSignal(const std::function<void()>& on_hangup = {});

/// For a tool that must end in order, whatever asks it to end: ignores
/// SIGPIPE (a closed output is an error of the write, not the end of the
/// run) and blocks every other signal that would end the process and can
/// be taken (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM and
/// the like, the real-time signals), so that only WaitForTerminatingSignal()
/// receives them. Call in main before any thread is created. What cannot be
/// taken (SIGKILL, a crash) is left to the stop record (stop_record.h).
void BlockTerminatingSignals();

/// Waits for one of the signals that BlockTerminatingSignals() blocked and
/// returns its number.
int WaitForTerminatingSignal();

/// The signals that BlockTerminatingSignals() blocks, as an event that an
/// event loop watches beside its others: set while one of them is pending.
/// For a program that has its own loop to end in (a window). On Linux a
/// signalfd, which polls readable while a signal is pending.
class TerminatingSignalEvent {
 public:
  TerminatingSignalEvent();
  ~TerminatingSignalEvent();
  TerminatingSignalEvent(const TerminatingSignalEvent&) = delete;
  TerminatingSignalEvent& operator=(const TerminatingSignalEvent&) = delete;

  /// False when the system could not make the event; handle() is then
  /// kNoOsHandle.
  bool valid() const { return handle_ != kNoOsHandle; }

  /// What to wait on beside other handles of the same system.
  OsHandle handle() const { return handle_; }

  /// Takes one pending signal and returns its number; 0 when none is
  /// pending. Never blocks.
  int Take() const;

 private:
  OsHandle handle_;
};

/// Takes the lock that lets one instance of the service run: the file
/// "<name>.lock" in $VYR_LUMO_RUNTIME_DIR, or in /run, locked for the life
/// of the process and holding its pid. False, with `error` saying why,
/// when another process holds it or it cannot be made.
bool TakeInstanceLock(const std::string& name, std::string* error);

/// sd_notify wrappers; no-ops when no service manager listens.
void NotifyReady();
void NotifyStopping();
void NotifyWatchdog();

/// The keep-alive interval the manager asks for (WatchdogSec), 0 when none.
uint64_t WatchdogIntervalMs();

/// True when systemd reports the system state "stopping": the stop signal
/// then belongs to a shutdown or reboot, not to a stop of this service.
bool SystemIsShuttingDown();

/// Full path of the running program.
std::string SelfExecutablePath();

struct UnitOptions {
  std::string unit_name;    // e.g. "vyr_lumo_service"
  std::string description;  // Description=
  std::string exec_path;    // program to start, written in double quotes
  std::string syslog_identifier;
};

/// Folder for unit files: $VYR_LUMO_UNIT_DIR or /etc/systemd/system.
std::string UnitDirectory();

/// A path written as one double-quoted word of a unit file: '%' doubled (a
/// specifier otherwise), '\\' and '"' escaped with a backslash, control
/// characters as \xNN. Environment variables are not expanded in the
/// program's path, so '$' stays as it is.
std::string UnitQuotedPath(const std::string& path);

/// Why systemd would refuse to start a program at `path` from a unit (it
/// takes only absolute paths free of quotes, backslashes and control
/// characters, whatever the quoting); empty when it can.
std::string UnitExecPathProblem(const std::string& path);

/// Text of the unit file.
std::string UnitFileText(const UnitOptions& options);

/// Writes the unit, reloads systemd and enables the unit when systemd runs.
/// Fails when the unit exists or when systemd could not start the program
/// from it (UnitExecPathProblem); a failing step removes what was made. On
/// failure `error` says what failed.
bool InstallUnit(const UnitOptions& options, std::string* error);

/// Disables and removes the unit; a unit that is already gone is no error.
bool UninstallUnit(const std::string& unit_name, std::string* error);

}  // namespace vyr
