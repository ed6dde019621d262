// The service host on Windows: the service control manager's dispatcher,
// the control handler and status reports, registering the service with its
// recovery actions, service SID, privileges, event source and description, and the Application
// event log for a start that did not come from the manager.
#include "platform/service_host.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/log_file.h"
#include "platform/service_events.h"
#include "platform/win/owned_handle.h"
#include "platform/win/service_install.h"
#include "platform/win/system_error.h"
#include "platform/win/wide_text.h"

namespace vyr {
namespace {

// Sent with every pending state; the stop goes on reporting progress at
// half this interval while it runs.
constexpr DWORD kWaitHintMs = 5000;
// The manager restarts a service that ended by a fault after this pause,
// every time; the count of faults starts anew after a day without one.
constexpr DWORD kRestartDelayMs = 5000;
constexpr DWORD kFailureCountResetS = 24 * 60 * 60;

std::string Failed(const std::string& what, DWORD error) {
  return what + ": " + SystemErrorText(error);
}

bool SetString(HKEY key, const wchar_t* name, const std::string& value, LONG* rc) {
  const std::wstring data = Wide(value);
  *rc = ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                         static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  return *rc == ERROR_SUCCESS;
}

}  // namespace

std::vector<std::string> ServiceRequiredPrivileges() {
  return {
      // WTSQueryUserToken: the console user's token for the supervised program.
      "SeTcbPrivilege",
      // CreateProcessAsUserW with a token that is not a restricted copy of
      // the service's own.
      "SeAssignPrimaryTokenPrivilege",
      // CreateProcessAsUserW sets the new process's quotas.
      "SeIncreaseQuotaPrivilege",
      // CreateEnvironmentBlock reads the user's environment as the user.
      "SeImpersonatePrivilege",
      // Passing through folders without a check at each level: every
      // process has it; listed so that the list says all the service uses.
      "SeChangeNotifyPrivilege",
  };
}

ServiceExtraConfig::ServiceExtraConfig()
    : failure_actions{},
      failure_actions_flag{TRUE},
      sid_info{SERVICE_SID_TYPE_UNRESTRICTED},
      privileges{},
      actions_{{SC_ACTION_RESTART, kRestartDelayMs},
               {SC_ACTION_RESTART, kRestartDelayMs},
               {SC_ACTION_RESTART, kRestartDelayMs}} {
  failure_actions.dwResetPeriod = kFailureCountResetS;
  failure_actions.cActions = 3;
  failure_actions.lpsaActions = actions_;
  for (const std::string& name : ServiceRequiredPrivileges()) {
    privilege_list_ += Wide(name);
    privilege_list_ += L'\0';
  }
  privilege_list_ += L'\0';
  privileges.pmszRequiredPrivileges = privilege_list_.data();
}

namespace {

// A failure of the service, also an exit with an error, is answered by a
// restart (the counterpart of systemd's Restart=on-failure); the service
// runs with its own SID in its token, and keeps only the privileges it
// uses. A manager that does not know a setting (Wine's; every Windows since
// Vista knows them all) keeps none: nothing else can be done there.
bool SetExtraConfig(SC_HANDLE service, std::string* error) {
  ServiceExtraConfig config;
  struct Setting {
    DWORD level;
    void* info;
    const char* what;
  };
  const Setting settings[] = {
      {SERVICE_CONFIG_FAILURE_ACTIONS, &config.failure_actions, "recovery actions"},
      {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &config.failure_actions_flag,
       "recovery for an exit with an error"},
      {SERVICE_CONFIG_SERVICE_SID_INFO, &config.sid_info, "service SID"},
      {SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &config.privileges, "required privileges"},
  };
  for (const Setting& setting : settings) {
    if (::ChangeServiceConfig2W(service, setting.level, setting.info)) continue;
    const DWORD rc = ::GetLastError();
    if (rc == ERROR_INVALID_LEVEL) continue;
    *error = Failed(std::string("cannot set the service's ") + setting.what, rc);
    return false;
  }
  return true;
}

// One run of the service in this process, as the dispatcher's thread and
// the control handler see it.
class ServiceRun {
 public:
  ServiceRun(const std::string& name, ServiceHandlers& handlers)
      : name_(name), handlers_(handlers) {
    stop_event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  }

  const std::string& name() const { return name_; }

  // The service's main function, on the dispatcher's thread: start, wait
  // for the stop, stop.
  void Serve() {
    status_handle_ =
        ::RegisterServiceCtrlHandlerExW(Wide(name_).c_str(), &ServiceControlHandler, this);
    if (status_handle_ == nullptr) {
      ReportServiceEvent(name_, ServiceEvent::kControlsRefused,
                         Failed("cannot take the service's controls", ::GetLastError()));
      return;
    }
    if (!stop_event_) {
      Report(SERVICE_STOPPED, ::GetLastError());
      return;
    }
    Report(SERVICE_START_PENDING);
    handlers_.Start();
    Report(SERVICE_RUNNING);
    ::WaitForSingleObject(stop_event_.get(), INFINITE);
    // The stop takes as long as its threads' time-outs allow, which may be
    // more than the wait hint: progress is reported while it runs.
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::thread progress([&] {
      std::unique_lock lock(mutex);
      while (
          !done_cv.wait_for(lock, std::chrono::milliseconds(kWaitHintMs / 2), [&] { return done; }))
        Report(SERVICE_STOP_PENDING);
    });
    const bool clean = handlers_.Stop(request_);
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    done_cv.notify_all();
    progress.join();
    Report(SERVICE_STOPPED);
    // A thread that did not end in time may use any object of the process:
    // it ends now, without destructors.
    if (!clean) ::TerminateProcess(::GetCurrentProcess(), 0);
  }

 private:
 public:
  // The control handler, on the dispatcher's thread. A shutdown is told
  // apart from a stop: the service leaves the board's timer running then,
  // so that the board still resets a PC that hangs on its way down or up.
  DWORD Control(DWORD control) {
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        request_ = StopRequestOfControl(control);
        Report(SERVICE_STOP_PENDING);
        ::SetEvent(stop_event_.get());
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        ReportAgain();
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

 private:
  void Report(DWORD state, DWORD exit_code = NO_ERROR) {
    std::lock_guard lock(mutex_);
    // Once stopping, the service goes on only to stopped.
    if (status_.dwCurrentState == SERVICE_STOPPED) return;
    if (status_.dwCurrentState == SERVICE_STOP_PENDING && state != SERVICE_STOP_PENDING &&
        state != SERVICE_STOPPED)
      return;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwCheckPoint = pending && status_.dwCurrentState == state ? status_.dwCheckPoint + 1
                           : pending                                  ? 1
                                                                      : 0;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted =
        state == SERVICE_RUNNING
            ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT
            : 0;
    status_.dwWaitHint = pending ? kWaitHintMs : 0;
    status_.dwWin32ExitCode = exit_code;
    ::SetServiceStatus(status_handle_, &status_);
  }

  void ReportAgain() {
    std::lock_guard lock(mutex_);
    ::SetServiceStatus(status_handle_, &status_);
  }

  const std::string name_;
  ServiceHandlers& handlers_;
  KernelHandle stop_event_;
  // Set by the control handler before it signals stop_event_.
  std::atomic<StopRequest> request_{StopRequest::kStop};
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  std::mutex mutex_;
  SERVICE_STATUS status_{};
};

// The dispatcher calls the service's main function without a context: the
// one run of this process, set before the dispatcher starts and cleared
// after it has returned.
ServiceRun* dispatched_run = nullptr;

void WINAPI ServiceMainEntry(DWORD, wchar_t**) {
  if (dispatched_run != nullptr) dispatched_run->Serve();
}

}  // namespace

DWORD WINAPI ServiceControlHandler(DWORD control, DWORD event_type, void*, void* context) {
  // The sleep's stop runs before the handler returns: the system waits for
  // it before the PC sleeps.
  if (control == SERVICE_CONTROL_POWEREVENT) {
    DeliverPowerEvent(event_type);
    return NO_ERROR;
  }
  return static_cast<ServiceRun*>(context)->Control(control);
}

StopRequest StopRequestOfControl(unsigned long control) {
  return control == SERVICE_CONTROL_SHUTDOWN ? StopRequest::kSystemShutdown : StopRequest::kStop;
}

std::string EventSourceKey(const std::string& name) {
  return "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\" + name;
}

std::string ServiceKey(const std::string& name) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + name;
}

bool RegisterEventSourceAndDescription(const ServiceRegistration& r, std::string* error) {
  const std::string source_key = EventSourceKey(r.name);
  HKEY key = nullptr;
  LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Wide(source_key).c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    *error = Failed("cannot create HKEY_LOCAL_MACHINE\\" + source_key, static_cast<DWORD>(rc));
    return false;
  }
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  bool ok = SetString(key, L"EventMessageFile", r.exec_path, &rc);
  if (ok) {
    rc = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&types), sizeof types);
    ok = rc == ERROR_SUCCESS;
  }
  ::RegCloseKey(key);
  if (!ok) {
    *error = Failed("cannot write HKEY_LOCAL_MACHINE\\" + source_key, static_cast<DWORD>(rc));
    return false;
  }
  // The description goes through the manager, which keeps it as the value
  // Description of the service's own key: so the service list shows it
  // also where the manager does not read the key again (Wine).
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ServiceHandle service(
      manager ? ::OpenServiceW(manager.get(), Wide(r.name).c_str(), SERVICE_CHANGE_CONFIG)
              : nullptr);
  std::wstring description = Wide(r.description);
  SERVICE_DESCRIPTIONW text{description.data()};
  if (!service || !::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text)) {
    *error = Failed(
        "cannot give the service its description in HKEY_LOCAL_MACHINE\\" + ServiceKey(r.name),
        ::GetLastError());
    return false;
  }
  return true;
}

bool InstallServiceWith(const ServiceRegistration& r, const AfterInstallHook& after_install,
                        std::string* done, std::string* error) {
  ServiceHandle manager(
      ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager) {
    *error = Failed("cannot open the service control manager", ::GetLastError());
    return false;
  }
  // The program's path in double quotes, so that a blank in it cannot make
  // the manager start another program.
  const std::wstring command = L"\"" + Wide(r.exec_path) + L"\"";
  const std::wstring name = Wide(r.name);
  const std::wstring display_name = Wide(r.display_name);
  ServiceHandle service(::CreateServiceW(manager.get(), name.c_str(), display_name.c_str(),
                                         SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                         SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                         nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    DWORD rc = ::GetLastError();
    if (rc == ERROR_SERVICE_EXISTS) {
      // An upgrade: the registration stays, so that no program that holds
      // the service open (which turns a deletion into a mark) can leave the
      // system without it. It is brought to this one's values.
      ServiceHandle existing(::OpenServiceW(manager.get(), name.c_str(),
                                            SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG));
      if (existing &&
          ::ChangeServiceConfigW(existing.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                 SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, L"\0",
                                 L"LocalSystem", L"", display_name.c_str())) {
        std::string why;
        if (!SetExtraConfig(existing.get(), &why) || !after_install(r, &why)) {
          *error = why + "; the registration was kept";
          return false;
        }
        *done = "updated";
        return true;
      }
      rc = ::GetLastError();
    }
    *error = rc == ERROR_SERVICE_MARKED_FOR_DELETE ? MarkedForDeletionText(r.name)
                                                   : Failed("cannot register the service", rc);
    return false;
  }
  std::string why;
  if (!SetExtraConfig(service.get(), &why) || !after_install(r, &why)) {
    // What was made goes again: the service and its event source.
    ::DeleteService(service.get());
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(EventSourceKey(r.name)).c_str());
    *error = why + "; the registration was removed again";
    return false;
  }
  *done = "installed";
  return true;
}

bool InstallService(const ServiceRegistration& registration, std::string* done,
                    std::string* error) {
  return InstallServiceWith(registration, &RegisterEventSourceAndDescription, done, error);
}

bool UninstallService(const std::string& name, std::string* error) {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    *error = Failed("cannot open the service control manager", ::GetLastError());
    return false;
  }
  ServiceHandle service(::OpenServiceW(manager.get(), Wide(name).c_str(), DELETE));
  if (!service) {
    const DWORD rc = ::GetLastError();
    if (rc != ERROR_SERVICE_DOES_NOT_EXIST) {
      *error = Failed("cannot open the service", rc);
      return false;
    }
  } else if (!::DeleteService(service.get()) &&
             ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
    *error = Failed("cannot delete the service", ::GetLastError());
    return false;
  }
  // A missing event source is no error.
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(EventSourceKey(name)).c_str());
  return true;
}

bool ServiceMarkedForDeletion(const std::string& name) {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ServiceHandle service(
      manager ? ::OpenServiceW(manager.get(), Wide(name).c_str(), SERVICE_CHANGE_CONFIG) : nullptr);
  if (!service) return false;
  // A change of nothing: the manager refuses it only for a service that is
  // marked for deletion.
  return !::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                 SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr) &&
         ::GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
}

int RunService(const std::string& name, ServiceHandlers& handlers) {
  ServiceRun run(name, handlers);
  dispatched_run = &run;
  std::wstring wide_name = Wide(name);
  SERVICE_TABLE_ENTRYW table[] = {{wide_name.data(), &ServiceMainEntry}, {nullptr, nullptr}};
  const bool served = ::StartServiceCtrlDispatcherW(table) != 0;
  const DWORD rc = served ? NO_ERROR : ::GetLastError();
  dispatched_run = nullptr;
  if (served) return 0;
  // Not started by the service control manager: said in the Application
  // event log, where an administrator looks for a service's troubles, and
  // on the console of whoever started it.
  const std::string text = SystemErrorText(rc);
  ReportServiceEvent(name, ServiceEvent::kNotStartedByManager, text);
  std::fprintf(stderr, "%s: %s\n", name.c_str(), text.c_str());
  return 1;
}

ManagerKeepAlive ServiceManagerKeepAlive() { return {}; }

std::string SelfExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::string();
    if (n < path.size()) return Narrow(std::wstring_view(path.data(), n));
    path.resize(path.size() * 2);
  }
}

}  // namespace vyr
