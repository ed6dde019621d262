// The tests' own service (vyr_test_service.exe, beside the test program)
// registered with the service control manager of the test's Wine prefix
// for as long as the object lives: stopped, ended and deleted again at its
// end, whatever state the test left it in.
#pragma once

#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vyr::test {

class InstalledTestService {
 public:
  InstalledTestService() = default;
  InstalledTestService(const InstalledTestService&) = delete;
  InstalledTestService& operator=(const InstalledTestService&) = delete;
  ~InstalledTestService() { Remove(); }

  /// Registers the service `name` (demand start) running the test service
  /// with `options` (see tests/win/test_service.cc). False with the reason
  /// in *why.
  bool Install(const std::string& name, const std::string& options, std::string* why) {
    name_ = name;
    char self[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, self, sizeof self);
    std::string dir(self);
    dir.erase(dir.find_last_of("\\/") + 1);
    program_ = dir + "vyr_test_service.exe";
    ::DeleteFileA(EventsPath().c_str());
    const std::string command = "\"" + program_ + "\" " + name + " " + options;
    SC_HANDLE scm = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (scm == nullptr) return Fail(why, "OpenSCManager");
    SC_HANDLE service =
        ::CreateServiceA(scm, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                         command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    const bool ok = service != nullptr;
    if (!ok) Fail(why, "CreateService " + name);
    if (service != nullptr) ::CloseServiceHandle(service);
    ::CloseServiceHandle(scm);
    installed_ = ok;
    return ok;
  }

  /// Starts it and waits until it runs, 20 s at most.
  bool StartAndWaitRunning() {
    SC_HANDLE scm = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        scm != nullptr ? ::OpenServiceA(scm, name_.c_str(), SERVICE_ALL_ACCESS) : nullptr;
    bool ok = service != nullptr && ::StartServiceA(service, 0, nullptr);
    ok = ok && WaitFor(service, SERVICE_RUNNING);
    if (service != nullptr) ::CloseServiceHandle(service);
    if (scm != nullptr) ::CloseServiceHandle(scm);
    return ok;
  }

  /// The service's current state (SERVICE_STOPPED when unreadable).
  DWORD State() const {
    SERVICE_STATUS_PROCESS status{};
    SC_HANDLE scm = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        scm != nullptr ? ::OpenServiceA(scm, name_.c_str(), SERVICE_QUERY_STATUS) : nullptr;
    DWORD needed = 0;
    if (service == nullptr ||
        !::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed)) {
      status.dwCurrentState = SERVICE_STOPPED;
    }
    if (service != nullptr) ::CloseServiceHandle(service);
    if (scm != nullptr) ::CloseServiceHandle(scm);
    return status.dwCurrentState;
  }

  /// What the service has done so far, one word a line.
  std::string Events() const {
    std::ifstream in(EventsPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  /// Stops it (its process ended outright when it does not stop within
  /// 10 s) and deletes it.
  void Remove() {
    if (!installed_) return;
    installed_ = false;
    SC_HANDLE scm = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service =
        scm != nullptr ? ::OpenServiceA(scm, name_.c_str(), SERVICE_ALL_ACCESS) : nullptr;
    if (service != nullptr) {
      // One that hangs in its stop is ended at once.
      SERVICE_STATUS status{};
      if (State() == SERVICE_STOP_PENDING ||
          (!::ControlService(service, SERVICE_CONTROL_STOP, &status) &&
           ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE) ||
          !WaitFor(service, SERVICE_STOPPED, 10000)) {
        KillProcess(service);
      }
      ::DeleteService(service);
      ::CloseServiceHandle(service);
    }
    if (scm != nullptr) ::CloseServiceHandle(scm);
  }

  const std::string& name() const { return name_; }

 private:
  std::string EventsPath() const { return program_ + "." + name_ + ".events"; }

  static bool Fail(std::string* why, const std::string& what) {
    if (why != nullptr) *why = what + " failed with error " + std::to_string(::GetLastError());
    return false;
  }

  static bool WaitFor(SC_HANDLE service, DWORD state, int limit_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      SERVICE_STATUS_PROCESS status{};
      DWORD needed = 0;
      if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                  sizeof status, &needed)) {
        return false;
      }
      if (status.dwCurrentState == state) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static void KillProcess(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed) ||
        status.dwProcessId == 0) {
      return;
    }
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, status.dwProcessId);
    if (process == nullptr) return;
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 10000);
    ::CloseHandle(process);
  }

  std::string name_;
  std::string program_;
  bool installed_ = false;
};

}  // namespace vyr::test
