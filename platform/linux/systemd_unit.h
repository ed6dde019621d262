// Linux only: what the service host does with systemd beside serving the
// service: the instance lock, the notifications and the unit file.
#pragma once

#include <cstdint>
#include <string>

#include "platform/service_host.h"

namespace vyr {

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

}  // namespace vyr
