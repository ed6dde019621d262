// The installer run silently into the test's Wine prefix: refused without an
// administrator's rights and for a folder outside Program Files; the
// programs in Program Files, the service registered and running, its entry
// in the list of installed programs, the message file registered, the run's
// log; upgrades over it while another program holds the service open, one
// that finds a program in use (a restart needed), and a setup that finds it
// marked for deletion; then the uninstaller: no service and no files left,
// the settings key in place.
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "platform/service_events.h"
#include "platform/win/wide_text.h"
#include "tests/support/win/without_administrator.h"

namespace {

constexpr char kService[] = "vyr_lumo_service";
constexpr wchar_t kSettingsKey[] = L"Software\\Tolvar\\VYR Lumo";

std::string OwnFolder() {
  char self[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, self, sizeof self);
  std::string dir(self);
  dir.erase(dir.find_last_of("\\/") + 1);
  return dir;
}

bool Exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring Wide(const std::string& text) {
  std::wstring out(text.size(), L'\0');
  const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                      out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// `program` in double quotes, then `args`.
std::string CommandLine(const std::string& program, const std::string& args) {
  std::string line = "\"";
  line += program;
  line += "\" ";
  line += args;
  return line;
}

// Runs `command_line` to its end, two minutes at most; its exit code, or -1.
int RunToEnd(const std::string& command_line) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::string line = command_line;
  if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return -1;
  }
  DWORD code = static_cast<DWORD>(-1);
  if (::WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(pi.hProcess, &code);
  } else {
    ::TerminateProcess(pi.hProcess, 1);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The setup's exit codes, as deployment tools read them.
constexpr int kRestartNeeded = 3010;
constexpr int kFailed = 1603;
constexpr wchar_t kServiceW[] = L"vyr_lumo_service";

// The service held open by this process for as long as the object lives, as
// a service list holds it: a deletion meanwhile only marks it.
class HeldOpen {
 public:
  HeldOpen()
      : manager_(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)),
        service_(manager_ != nullptr ? ::OpenServiceW(manager_, kServiceW, SERVICE_QUERY_STATUS)
                                     : nullptr) {}
  ~HeldOpen() {
    if (service_ != nullptr) ::CloseServiceHandle(service_);
    if (manager_ != nullptr) ::CloseServiceHandle(manager_);
  }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  bool ok() const { return service_ != nullptr; }

 private:
  SC_HANDLE manager_;
  SC_HANDLE service_;
};

// The program file of process `pid`; empty when it cannot be read.
std::wstring ProcessImage(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  wchar_t path[MAX_PATH * 2] = {};
  DWORD size = static_cast<DWORD>(std::size(path));
  const bool ok = ::QueryFullProcessImageNameW(process, 0, path, &size) != 0;
  ::CloseHandle(process);
  return ok ? std::wstring(path, size) : std::wstring();
}

// The service's state seen from another thread while an upgrade runs, for
// the figures: when it left RUNNING, when it was STOPPED, when it ran again.
class StateTimeline {
 public:
  StateTimeline() : start_(Clock::now()), watcher_([this] { Watch(); }) {}
  ~StateTimeline() { Finish(); }
  void Finish() {
    done_ = true;
    if (watcher_.joinable()) watcher_.join();
    end_ = Clock::now();
  }
  void Print() const {
    std::printf(
        "upgrade: setup ran %lld ms; the service left RUNNING after %lld ms, was STOPPED %lld ms "
        "later and RUNNING again %lld ms after that (%lld ms from the stop to RUNNING)\n",
        Ms(start_, end_), Ms(start_, left_), Ms(left_, stopped_), Ms(stopped_, running_),
        Ms(left_, running_));
  }

 private:
  using Clock = std::chrono::steady_clock;
  static long long Ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  }
  void Watch() {
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = ::OpenServiceW(scm, kServiceW, SERVICE_QUERY_STATUS);
    bool left = false, stopped = false;
    while (!done_) {
      SERVICE_STATUS status{};
      if (service != nullptr && ::QueryServiceStatus(service, &status)) {
        const auto now = Clock::now();
        if (!left && status.dwCurrentState != SERVICE_RUNNING) left = true, left_ = now;
        if (!stopped && status.dwCurrentState == SERVICE_STOPPED) stopped = true, stopped_ = now;
        if (stopped && status.dwCurrentState == SERVICE_RUNNING) {
          running_ = now;
          break;
        }
      }
      // A measurement, not a wait: each look is stamped.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (service != nullptr) ::CloseServiceHandle(service);
    if (scm != nullptr) ::CloseServiceHandle(scm);
  }

  const Clock::time_point start_;
  Clock::time_point left_{}, stopped_{}, running_{}, end_{};
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

struct ServiceFacts {
  bool registered = false;
  DWORD state = 0;
  DWORD process = 0;
  DWORD start_type = 0;
  std::string command;
};

ServiceFacts ReadService() {
  ServiceFacts facts;
  SC_HANDLE scm = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return facts;
  SC_HANDLE service = ::OpenServiceA(scm, kService, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  if (service != nullptr) {
    facts.registered = true;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                               sizeof status, &needed)) {
      facts.state = status.dwCurrentState;
      facts.process = status.dwProcessId;
    }
    ::QueryServiceConfigA(service, nullptr, 0, &needed);
    std::string buffer(needed, '\0');
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    if (needed > 0 && ::QueryServiceConfigA(service, config, needed, &needed)) {
      facts.start_type = config->dwStartType;
      facts.command = config->lpBinaryPathName != nullptr ? config->lpBinaryPathName : "";
    }
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(scm);
  return facts;
}

// A text value of the settings key, in the registry view the programs use.
// The entry of the system's list of installed programs (in this program's
// registry view, which is the installer's).
bool ListedAsInstalled() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VYR Lumo", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  ::RegCloseKey(key);
  return true;
}

// A value of the installed program's entry in the system's list; nullopt
// when missing. Texts as they are, numbers in decimal.
std::optional<std::wstring> UninstallValue(const wchar_t* name) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VYR Lumo", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  BYTE data[1024] = {};
  DWORD size = sizeof data - sizeof(wchar_t);
  DWORD type = 0;
  const LONG rc = ::RegQueryValueExW(key, name, nullptr, &type, data, &size);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  if (type == REG_DWORD) return std::to_wstring(*reinterpret_cast<DWORD*>(data));
  return std::wstring(reinterpret_cast<wchar_t*>(data));
}

// A value of the service's event source; empty when missing.
std::wstring EventMessageFile() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(
          HKEY_LOCAL_MACHINE,
          L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\vyr_lumo_service", 0,
          KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return {};
  }
  wchar_t data[MAX_PATH * 2] = {};
  DWORD size = sizeof data - sizeof(wchar_t);
  const LONG rc = ::RegQueryValueExW(key, L"EventMessageFile", nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(data), &size);
  ::RegCloseKey(key);
  return rc == ERROR_SUCCESS ? data : std::wstring();
}

// The message of `event` from the message file `file`, its text "x"; empty
// when it cannot be had.
std::wstring MessageFrom(const std::wstring& file, vyr::ServiceEvent event) {
  const HMODULE module = ::LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) return {};
  const wchar_t insert[] = L"x";
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(insert)};
  wchar_t text[1024] = {};
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module,
                       vyr::EventMessageId(event), 0, text, 1024, reinterpret_cast<va_list*>(args));
  ::FreeLibrary(module);
  return std::wstring(text, n);
}

// The setup's log, %ProgramData%\VYR Lumo\setup.log (UTF-16); empty when
// missing.
std::wstring SetupLog() {
  wchar_t data_folder[MAX_PATH] = {};
  if (::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, data_folder) != S_OK) return {};
  const std::wstring path = std::wstring(data_folder) + L"\\VYR Lumo\\setup.log";
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::wstring text;
  wchar_t buffer[4096];
  DWORD n = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0)
    text.append(buffer, n / sizeof(wchar_t));
  ::CloseHandle(file);
  return text;
}

// The files the system renames or deletes at its next start.
std::wstring PendingRenames() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    return {};
  }
  std::wstring data(32768, L'\0');
  DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  const LONG rc = ::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(data.data()), &size);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return {};
  data.resize(size / sizeof(wchar_t));
  for (wchar_t& c : data)
    if (c == L'\0') c = L'|';
  return data;
}

void ForgetPendingRenames() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    ::RegDeleteValueW(key, L"PendingFileRenameOperations");
    ::RegCloseKey(key);
  }
}

std::wstring SettingsValue(const wchar_t* name) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                      &key) != ERROR_SUCCESS) {
    return L"(no key)";
  }
  wchar_t data[256] = {};
  DWORD size = sizeof data - sizeof(wchar_t);
  DWORD type = 0;
  const LONG rc =
      ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  ::RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_SZ ? data : L"(no value)";
}

TEST(InstallerWinTest, InstallsAndStartsTheServiceAndUninstallsAllButTheSettings) {
  ASSERT_FALSE(ReadService().registered)
      << "a service " << kService << " is registered in this prefix already";
  const std::string setup = OwnFolder() + "..\\" VYR_SETUP_NAME;
  // Without an administrator's rights, and into a folder outside Program
  // Files (which would inherit the rights of all users to change it): each
  // refused, nothing made.
  const vyr::test::RestrictedRun unprivileged =
      vyr::test::RunWithoutAdministrator(CommandLine(setup, "/S"), std::chrono::minutes(2));
  ASSERT_TRUE(unprivileged.started) << unprivileged.error;
  EXPECT_EQ(unprivileged.status, static_cast<unsigned long>(kFailed));
  EXPECT_FALSE(ReadService().registered);
  EXPECT_EQ(RunToEnd(CommandLine(setup, "/S /D=C:\\VYR Lumo")), kFailed);
  EXPECT_EQ(RunToEnd(CommandLine(setup, "/S /D=C:\\Program Files\\..\\VYR Lumo")), kFailed);
  EXPECT_FALSE(Exists(L"C:\\VYR Lumo"));
  EXPECT_FALSE(ReadService().registered);
  EXPECT_FALSE(ListedAsInstalled());
  // An administrator's set-up, which the uninstaller must leave alone.
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const wchar_t port[] = L"COM42";
  ASSERT_EQ(::RegSetValueExW(key, L"vyr_com_port", 0, REG_SZ, reinterpret_cast<const BYTE*>(port),
                             sizeof port),
            ERROR_SUCCESS);
  ::RegCloseKey(key);

  char program_files[MAX_PATH] = {};
  ASSERT_GT(::GetEnvironmentVariableA("ProgramFiles", program_files, sizeof program_files), 0u);
  const std::string dir = std::string(program_files) + "\\VYR Lumo";
  const std::wstring wdir = Wide(dir);
  wchar_t programs_menu[MAX_PATH] = {};
  ASSERT_EQ(::SHGetFolderPathW(nullptr, CSIDL_COMMON_PROGRAMS, nullptr, 0, programs_menu), S_OK);
  const std::wstring menu_entry =
      std::wstring(programs_menu) + L"\\VYR Lumo\\Конфигурация сторожевого таймера.lnk";

  ASSERT_EQ(RunToEnd(CommandLine(OwnFolder() + "..\\" VYR_SETUP_NAME, "/S")), 0);
  for (const wchar_t* file :
       {L"vyr_ls.exe", L"vyr_lumoctl.exe", L"vyr_lumo_guard.exe", L"uninstall.exe"})
    EXPECT_TRUE(Exists(wdir + L"\\" + file)) << dir;
#ifdef VYR_WITH_CONFIG
  EXPECT_TRUE(Exists(wdir + L"\\vyr_lumo_config.exe"));
  EXPECT_TRUE(Exists(menu_entry));
#endif
  const ServiceFacts installed = ReadService();
  ASSERT_TRUE(installed.registered);
  EXPECT_EQ(installed.start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  std::string expected = CommandLine(dir + "\\vyr_ls.exe", "");
  expected.pop_back();
  EXPECT_EQ(_stricmp(installed.command.c_str(), expected.c_str()), 0) << installed.command;
  EXPECT_EQ(installed.state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(ListedAsInstalled());
  EXPECT_EQ(UninstallValue(L"DisplayIcon").value_or(L""), wdir + L"\\uninstall.exe,0");
  // In KiB: the four programs and the uninstaller are more than 1 MiB.
  EXPECT_GT(std::stol(UninstallValue(L"EstimatedSize").value_or(L"0")), 1024);
  EXPECT_EQ(UninstallValue(L"DisplayVersion").value_or(L""), Wide(VYR_VERSION));
  // The event source's message file is the installed program, and event
  // viewers find the service's messages in it.
  EXPECT_EQ(_wcsicmp(EventMessageFile().c_str(), (wdir + L"\\vyr_ls.exe").c_str()), 0);
  EXPECT_NE(MessageFrom(EventMessageFile(), vyr::ServiceEvent::kServiceStarted).find(L"started"),
            std::wstring::npos);
  // The silent run's log: its command line, each step, its end.
  const std::wstring log = SetupLog();
  for (const std::wstring& line :
       {std::wstring(L"Refused the folder C:\\VYR Lumo"), std::wstring(L"/S"),
        L"Installed " + wdir + L"\\vyr_ls.exe", std::wstring(L"Registered vyr_lumo_service"),
        std::wstring(L"Started vyr_lumo_service"), std::wstring(L"  Installed\r\n")}) {
    EXPECT_NE(log.find(line), std::wstring::npos) << vyr::Narrow(line) << " not in\n"
                                                  << vyr::Narrow(log);
  }

  // Installed again over the running service while another program holds
  // it open, as the Services console does: an upgrade in place, then one
  // into another folder. The registration is kept and runs the new program
  // in a new process.
  const std::string moved = dir + " moved";
  const std::wstring wmoved = Wide(moved);
  DWORD process = installed.process;
  for (const std::string& into : {dir, moved}) {
    SCOPED_TRACE(into);
    HeldOpen held;
    ASSERT_TRUE(held.ok());
    StateTimeline timeline;
    ASSERT_EQ(RunToEnd(CommandLine(OwnFolder() + "..\\" VYR_SETUP_NAME, "/S /D=" + into)), 0);
    timeline.Finish();
    const ServiceFacts again = ReadService();
    ASSERT_TRUE(again.registered);
    EXPECT_EQ(again.state, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(again.process, process);
    process = again.process;
    EXPECT_EQ(_wcsicmp(ProcessImage(again.process).c_str(), Wide(into + "\\vyr_ls.exe").c_str()),
              0);
    std::string command = CommandLine(into + "\\vyr_ls.exe", "");
    command.pop_back();
    EXPECT_EQ(_stricmp(again.command.c_str(), command.c_str()), 0) << again.command;
    timeline.Print();
  }
  // The folder left behind by the move.
  for (const wchar_t* file :
       {L"vyr_ls.exe", L"vyr_lumoctl.exe", L"vyr_lumo_config.exe", L"uninstall.exe"}) {
    ::DeleteFileW((wdir + L"\\" + file).c_str());
  }
  ::RemoveDirectoryW(wdir.c_str());

  // A program of the installation in use (open without sharing its
  // deletion, as a running program is): the new one is put beside it for
  // the system to rename at its next start, and the setup says that a
  // restart is needed.
  {
    const std::wstring tool = wmoved + L"\\vyr_lumoctl.exe";
    HANDLE in_use = ::CreateFileW(tool.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(in_use, INVALID_HANDLE_VALUE);
    const int code = RunToEnd(CommandLine(setup, "/S /D=" + moved));
    ::CloseHandle(in_use);
    EXPECT_EQ(code, kRestartNeeded);
    const ServiceFacts after = ReadService();
    EXPECT_EQ(after.state, static_cast<DWORD>(SERVICE_RUNNING));
    process = after.process;
    EXPECT_NE(PendingRenames().find(L"vyr_lumoctl.exe.new"), std::wstring::npos)
        << vyr::Narrow(PendingRenames());
    EXPECT_NE(SetupLog().find(L"vyr_lumoctl.exe is in use: replaced when the computer restarts"),
              std::wstring::npos);
    // What the restart does.
    EXPECT_TRUE(::MoveFileExW((tool + L".new").c_str(), tool.c_str(), MOVEFILE_REPLACE_EXISTING));
    ForgetPendingRenames();
  }

  // Deleted while held open, the registration waits for the handle's close:
  // the setup says so and changes nothing; the service still runs.
  std::optional<HeldOpen> held(std::in_place);
  {
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = ::OpenServiceW(scm, kServiceW, DELETE);
    ASSERT_TRUE(service != nullptr && ::DeleteService(service)) << ::GetLastError();
    ::CloseServiceHandle(service);
    ::CloseServiceHandle(scm);
  }
  ASSERT_EQ(RunToEnd(CommandLine(setup, "/S /D=" + moved)), kFailed);
  const ServiceFacts marked = ReadService();
  EXPECT_EQ(marked.state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(marked.process, process);

  // The uninstaller hands over to a copy of itself outside the folder it
  // removes: its end is seen in what it leaves. The registration goes with
  // the last handle.
  ASSERT_EQ(RunToEnd(CommandLine(moved + "\\uninstall.exe", "/S")), 0);
  EXPECT_TRUE(WaitUntil([&] { return !Exists(wmoved); }, std::chrono::milliseconds(60000)));
  EXPECT_TRUE(ReadService().registered);
  held.reset();
  EXPECT_TRUE(
      WaitUntil([&] { return !ReadService().registered; }, std::chrono::milliseconds(10000)))
      << "service registered: " << ReadService().registered;
  EXPECT_FALSE(Exists(menu_entry));
  EXPECT_FALSE(ListedAsInstalled());
  EXPECT_TRUE(SettingsValue(L"vyr_com_port") == L"COM42");

  HKEY company = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Tolvar", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                      &company) == ERROR_SUCCESS) {
    ::RegDeleteTreeW(company, L"VYR Lumo");
    ::RegCloseKey(company);
  }
}

}  // namespace
