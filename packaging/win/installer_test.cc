// The installer run silently into the test's Wine prefix: the programs in
// Program Files, the service registered and running; then the uninstaller:
// no service and no files left, the settings key in place.
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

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
std::string CommandLine(const std::string& program, const char* args) {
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
  for (const wchar_t* file : {L"vyr_ls.exe", L"vyr_lumoctl.exe", L"uninstall.exe"})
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

  // Installed again over itself while the service runs, as an update is:
  // the service's program is replaced, and it runs again in a new process.
  ASSERT_EQ(RunToEnd(CommandLine(OwnFolder() + "..\\" VYR_SETUP_NAME, "/S")), 0);
  const ServiceFacts again = ReadService();
  ASSERT_TRUE(again.registered);
  EXPECT_EQ(again.state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_NE(again.process, installed.process);

  // The uninstaller hands over to a copy of itself outside the folder it
  // removes: its end is seen in what it leaves.
  ASSERT_EQ(RunToEnd(CommandLine(dir + "\\uninstall.exe", "/S")), 0);
  EXPECT_TRUE(WaitUntil([&] { return !ReadService().registered && !Exists(wdir); },
                        std::chrono::milliseconds(60000)))
      << "service registered: " << ReadService().registered << ", folder left: " << Exists(wdir);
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
