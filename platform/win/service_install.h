// Registering a service with the service control manager, with the step
// that follows the registration given by the caller (tests make it fail).
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/service_host.h"

namespace vyr {

/// The work done once the service control manager has registered the
/// service; false, with *error saying why, makes the install fail.
using AfterInstallHook = std::function<bool(const ServiceRegistration&, std::string* error)>;

/// The event source of the service in the Application event log (its
/// program as the message file; error, warning and information events) and
/// its description in the service's own key. InstallService runs it after
/// the registration.
bool RegisterEventSourceAndDescription(const ServiceRegistration& registration, std::string* error);

/// As InstallService, with `after_install` in place of
/// RegisterEventSourceAndDescription. When it fails, *error says why; a
/// registration it made is deleted again with its event source, one that
/// was there before is kept.
bool InstallServiceWith(const ServiceRegistration& registration,
                        const AfterInstallHook& after_install, std::string* done,
                        std::string* error);

/// The privileges the service keeps: the system takes every other privilege
/// of LocalSystem from its process at start. What each is for is said
/// where the list is made; the service shuts nothing down (the board resets
/// the PC) and reads and writes only what LocalSystem may without backup,
/// restore, ownership or debug rights.
std::vector<std::string> ServiceRequiredPrivileges();

/// What the registration sets beyond CreateServiceW, in the records that
/// ChangeServiceConfig2W takes: a restart after 5 s for each failure (the
/// count starting anew after a day without one), also for an exit with an
/// error; an unrestricted service SID in the service's token; the
/// required-privileges list of ServiceRequiredPrivileges. The records point
/// into the object, which therefore is neither copied nor moved.
class ServiceExtraConfig {
 public:
  ServiceExtraConfig();
  ServiceExtraConfig(const ServiceExtraConfig&) = delete;
  ServiceExtraConfig& operator=(const ServiceExtraConfig&) = delete;

  SERVICE_FAILURE_ACTIONSW failure_actions;
  SERVICE_FAILURE_ACTIONS_FLAG failure_actions_flag;
  SERVICE_SID_INFO sid_info;
  SERVICE_REQUIRED_PRIVILEGES_INFOW privileges;

 private:
  SC_ACTION actions_[3];
  std::wstring privilege_list_;
};

/// The Application event log's key for the event source `name`, below
/// HKEY_LOCAL_MACHINE.
std::string EventSourceKey(const std::string& name);

/// The service's own key below HKEY_LOCAL_MACHINE.
std::string ServiceKey(const std::string& name);

/// What the control `control` (SERVICE_CONTROL_STOP or _SHUTDOWN) asks of
/// the service: a shutdown is told apart from a stop, so that the service
/// leaves the board's timer running then.
StopRequest StopRequestOfControl(unsigned long control);

/// The service's control handler, as the service control manager calls it
/// (RegisterServiceCtrlHandlerExW) on its dispatcher's thread; `context`
/// is the service's run, and a power event needs none.
unsigned long __stdcall ServiceControlHandler(unsigned long control, unsigned long event_type,
                                              void* event_data, void* context);

/// Passes the power event `event_type` (of SERVICE_CONTROL_POWEREVENT) to
/// the SleepWatch that runs, if one does: PBT_APMSUSPEND as a Suspend(),
/// PBT_APMRESUMEAUTOMATIC as a Resume(). Returns once the handler has.
void DeliverPowerEvent(unsigned long event_type);

}  // namespace vyr
