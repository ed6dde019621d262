// The daemon's side of the system's service manager: the program's
// switches, registering the service, and serving it while the manager runs
// it (systemd on Linux, the service control manager on Windows).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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
/// (an instance lock in the runtime folder), readiness and stopping told to systemd, SIGTERM or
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

}  // namespace vyr
