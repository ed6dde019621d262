// The daemon's side of the system's service manager: the program's
// switches, registering the service, and serving it while the manager runs
// it (systemd on Linux, the service control manager on Windows). Below them,
// the Linux side's own tools: signals, the instance lock, systemd's
// notifications and unit files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/os_handle.h"

namespace vyr {

/// The switches of the service program: INSTALL, UNINSTALL and SILENT, each
/// written with a leading '/' or '-', in any case.
struct ServiceSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
};

/// Reads argv[1] onwards. False, with *error saying why (a bare word, an
/// unknown switch, INSTALL with UNINSTALL, SILENT alone), when the program
/// must only print its usage: SILENT alone must not start the service.
bool ParseServiceSwitches(int argc, const char* const* argv, ServiceSwitches* switches,
                          std::string* error);

/// How the service is registered with the service manager.
struct ServiceRegistration {
  std::string name;          // the service's name, e.g. "vyr_lumo_service"
  std::string display_name;  // the name service lists show
  std::string description;   // the text service lists show beside it
  std::string exec_path;     // the program's full path
};

/// Registers the service to start with the system and, where the manager
/// restarts a service that ended by a fault, with that restart; a step that
/// fails undoes what was made. On success *done says where the service was
/// registered, for the confirmation line. Linux: fails when the unit exists
/// ("already installed" in *error). Windows: a service that is registered
/// already keeps its registration, which is brought up to this one (program,
/// start, account, names, recovery, event source), so that an upgrade never
/// leaves the system without the service; *done is then "updated", and a
/// step that fails leaves the registration in place.
bool InstallService(const ServiceRegistration& registration, std::string* done, std::string* error);

/// Removes the service's registration; a service that is not registered is
/// no error.
bool UninstallService(const std::string& name, std::string* error);

/// True when the service `name` is registered but marked for deletion (on
/// Windows, deleted while a program held it open): it goes once every such
/// program has closed it, at the latest when the system restarts, and until
/// then it can neither be registered again nor started. Never on Linux.
bool ServiceMarkedForDeletion(const std::string& name);

/// What an administrator is told when ServiceMarkedForDeletion holds.
std::string MarkedForDeletionText(const std::string& name);

/// Why the service is asked to end.
enum class StopRequest {
  /// The service is stopped (by an administrator, a tool, the window).
  kStop,
  /// The system goes down.
  kSystemShutdown,
};

/// What the service's own code does when the manager runs it.
class ServiceHandlers {
 public:
  /// Starts the service's work and returns at once.
  virtual void Start() = 0;
  /// Ends the service's work. True when everything has ended and the
  /// process may end the usual way; false when something may still run
  /// (a thread that did not end in time), so that the host ends the
  /// process at once, without destructors.
  virtual bool Stop(StopRequest request) = 0;
  /// The manager asks the log to be reopened (after a rotation by hand).
  virtual void ReopenLog() {}

 protected:
  ~ServiceHandlers() = default;
};

/// Serves the service `name` for the service manager until it is stopped
/// and returns the program's exit status. On Linux: one instance at a time
/// (TakeInstanceLock), readiness and stopping told to systemd, SIGTERM or
/// SIGINT stop it, SIGHUP reopens the log, and a stop that belongs to a
/// system shutdown is a kSystemShutdown. On Windows: the service control
/// manager's dispatcher with a table of one entry; stop and shutdown are
/// the only controls accepted, a kStop and a kSystemShutdown. When the
/// program was not started by the manager, the system's text for the error
/// goes to the Application event log and the status is 1.
int RunService(const std::string& name, ServiceHandlers& handlers);

/// The service manager's keep-alive: how often it wants to hear that the
/// service still works, and how to tell it. systemd's watchdog (WatchdogSec)
/// on Linux; the Windows service control manager has none (interval 0, no
/// function): its counterpart for a service that died is the restart set at
/// install.
struct ManagerKeepAlive {
  uint64_t interval_ms = 0;
  std::function<void()> notify;
};
ManagerKeepAlive ServiceManagerKeepAlive();

/// Full path of the running program.
std::string SelfExecutablePath();

/// Copies `text` to where administrators look for a service's warnings: the
/// journal with warning priority, named after `source` (Linux), or the
/// Application event log as a warning of the event source `source`
/// (Windows). Never blocks for long, never fails towards its caller.
void WriteWarningToSystemLog(const std::string& source, const std::string& text);

#if !defined(_WIN32)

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

/// The unit that registers `registration` (its log lines named after the
/// service).
UnitOptions UnitOptionsFor(const ServiceRegistration& registration);

/// Text of the unit file.
std::string UnitFileText(const UnitOptions& options);

/// Writes the unit, reloads systemd and enables the unit when systemd runs.
/// Fails when the unit exists or when systemd could not start the program
/// from it (UnitExecPathProblem); a failing step removes what was made. On
/// failure `error` says what failed.
bool InstallUnit(const UnitOptions& options, std::string* error);

/// Disables and removes the unit; a unit that is already gone is no error.
bool UninstallUnit(const std::string& unit_name, std::string* error);

#endif  // !_WIN32

}  // namespace vyr
