#include "platform/service_control.h"

#include <windows.h>

#include "platform/tick.h"
#include "platform/win/owned_handle.h"
#include "platform/win/system_error.h"
#include "platform/win/wide_text.h"

namespace vyr {
namespace {

// A pending service's wait hint of 0 would have the status asked for back
// to back: each poll waits at least this long.
constexpr uint32_t kMinPollMs = 100;

std::string StateText(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "stopped";
    case SERVICE_START_PENDING:
      return "start pending";
    case SERVICE_STOP_PENDING:
      return "stop pending";
    case SERVICE_RUNNING:
      return "running";
    case SERVICE_CONTINUE_PENDING:
      return "continue pending";
    case SERVICE_PAUSE_PENDING:
      return "pause pending";
    case SERVICE_PAUSED:
      return "paused";
  }
  return "in state " + std::to_string(state);
}

ServiceState StateOf(DWORD state) {
  if (state == SERVICE_RUNNING) return ServiceState::kRunning;
  if (state == SERVICE_STOPPED) return ServiceState::kStopped;
  return ServiceState::kPending;
}

bool Fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

// Opens the manager and the service with `access` into the caller's
// handles, which close themselves (the service's first: declared last).
bool Open(const std::string& manager, const std::string& name, DWORD access, ServiceHandle* scm,
          ServiceHandle* service, std::string* error) {
  scm->reset(::OpenSCManagerW(manager.empty() ? nullptr : Wide(manager).c_str(), nullptr,
                              SC_MANAGER_CONNECT));
  if (!*scm) return Fail(error, "OpenSCManager: " + SystemErrorText(::GetLastError()));
  service->reset(::OpenServiceW(scm->get(), Wide(name).c_str(), access));
  if (!*service)
    return Fail(error, "OpenService " + name + ": " + SystemErrorText(::GetLastError()));
  return true;
}

bool Query(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
  DWORD needed = 0;
  return ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status),
                                sizeof *status, &needed) != FALSE;
}

}  // namespace

std::string ServiceStatusCommand(const std::string& name) { return "sc query " + name; }

ServiceControl::ServiceControl(std::string name, std::string manager)
    : name_(std::move(name)), manager_(std::move(manager)) {}

ServiceState ServiceControl::QueryState(std::string* why) const {
  ServiceHandle scm;
  ServiceHandle service;
  if (!Open(manager_, name_, SERVICE_QUERY_STATUS, &scm, &service, why))
    return ServiceState::kStopped;
  SERVICE_STATUS_PROCESS status{};
  if (!Query(service.get(), &status)) {
    Fail(why, "QueryServiceStatusEx " + name_ + ": " + SystemErrorText(::GetLastError()));
    return ServiceState::kStopped;
  }
  return StateOf(status.dwCurrentState);
}

bool ServiceControl::Change(bool start, const SleepFn& sleep, std::string* error) const {
  const uint64_t begin = MonotonicMs();
  auto elapsed = [begin] { return MonotonicMs() - begin; };
  const DWORD wanted = start ? SERVICE_RUNNING : SERVICE_STOPPED;

  // Declared in this order, the service's handle closes before the manager's.
  ServiceHandle scm;
  ServiceHandle service;
  if (!Open(manager_, name_, (start ? SERVICE_START : SERVICE_STOP) | SERVICE_QUERY_STATUS, &scm,
            &service, error)) {
    return false;
  }

  SERVICE_STATUS_PROCESS status{};
  if (start) {
    // A service that already runs is what was asked for; one still stopping
    // is let stop and then started. The manager refuses a start while it is
    // starting another service: asked again.
    while (!::StartServiceW(service.get(), 0, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_SERVICE_ALREADY_RUNNING) {
        SERVICE_STATUS_PROCESS now{};
        if (!Query(service.get(), &now) || now.dwCurrentState != SERVICE_STOP_PENDING ||
            elapsed() >= bound_ms_) {
          break;
        }
        const uint32_t left = static_cast<uint32_t>(bound_ms_ - elapsed());
        if (!sleep(left < kMinPollMs ? left : kMinPollMs))
          return Fail(error, "wait for " + name_ + " ended early");
        continue;
      }
      if (err != ERROR_SERVICE_DATABASE_LOCKED || elapsed() >= bound_ms_)
        return Fail(error, "StartService " + name_ + ": " + SystemErrorText(err));
      const uint32_t left = static_cast<uint32_t>(bound_ms_ - elapsed());
      if (!sleep(left < kMinPollMs ? left : kMinPollMs))
        return Fail(error, "wait for " + name_ + " ended early");
    }
  } else {
    SERVICE_STATUS stop{};
    if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &stop)) {
      // A service that is not running is what was asked for; one that is
      // stopping already takes no control, and its stop is waited for.
      const DWORD err = ::GetLastError();
      if (err != ERROR_SERVICE_NOT_ACTIVE && err != ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
        return Fail(error, "ControlService " + name_ + ": " + SystemErrorText(err));
    }
  }
  // Wine can fail a status query on a handle opened before the service's
  // process ended: a failed query gets a second look through new handles.
  auto query = [&] {
    if (Query(service.get(), &status)) return true;
    const DWORD err = ::GetLastError();
    ServiceHandle fresh_scm;
    ServiceHandle fresh;
    if (Open(manager_, name_, SERVICE_QUERY_STATUS, &fresh_scm, &fresh, nullptr) &&
        Query(fresh.get(), &status)) {
      return true;
    }
    return Fail(error, "QueryServiceStatusEx " + name_ + ": " + SystemErrorText(err));
  };
  if (!query()) return false;

  DWORD check_point = status.dwCheckPoint;
  for (bool first = true;; first = false) {
    if (status.dwCurrentState == wanted) return true;
    if (start && status.dwCurrentState == SERVICE_STOPPED) {
      // The start was taken and the service has ended again.
      const DWORD code = status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                             ? status.dwServiceSpecificExitCode
                             : status.dwWin32ExitCode;
      return Fail(error, name_ + " did not start: it is stopped (" + SystemErrorText(code) + ")");
    }
    // A check point that goes back means the service has given up on the
    // change it was making.
    if (!first && status.dwCheckPoint < check_point) {
      return Fail(error, name_ + " is " + StateText(status.dwCurrentState) +
                             " and its check point went back");
    }
    if (elapsed() >= bound_ms_) {
      return Fail(error, name_ + " still " + StateText(status.dwCurrentState) + " after " +
                             std::to_string(bound_ms_) + " ms");
    }
    // The service says when to look again; never beyond the bound.
    const uint32_t left = static_cast<uint32_t>(bound_ms_ - elapsed());
    uint32_t pause = status.dwWaitHint < kMinPollMs ? kMinPollMs : status.dwWaitHint;
    if (pause > left) pause = left;
    check_point = status.dwCheckPoint;
    if (!sleep(pause)) return Fail(error, "wait for " + name_ + " ended early");
    if (!query()) return false;
  }
}

}  // namespace vyr
