// The platform's service host under the service control manager of the
// test's Wine prefix: registering a service with its properties, recovery
// actions, event source and description; a failing step undone; start and
// stop through the manager with the controls it accepts. A start that did
// not come from the manager: not_started_by_manager.sh.
#include "platform/service_host.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cwchar>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/owned_handle.h"
#include "platform/win/service_install.h"
#include "platform/win/wide_text.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

constexpr const char* kName = "vyr_host_test";
const std::string kBuiltProgram = VYR_TEST_BIN_DIR "/vyr_host_test_service.exe";

using vyr::test::WindowsPath;

// The test service, copied into a folder whose name holds a blank: the
// manager must start it from there all the same.
const std::string& Program() {
  static const std::string path = [] {
    char temp[MAX_PATH] = {};
    ::GetTempPathA(MAX_PATH, temp);
    const std::string dir = std::string(temp) + "vyr host test";
    ::CreateDirectoryA(dir.c_str(), nullptr);
    const std::string copy = dir + "\\vyr_host_test_service.exe";
    ::CopyFileA(WindowsPath(kBuiltProgram).c_str(), copy.c_str(), FALSE);
    return copy;
  }();
  return path;
}

ServiceRegistration Registration() {
  return {kName, "VYR host test", "Test service of the service host.", Program()};
}

SC_HANDLE Manager() { return ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }

// The value `name` of HKEY_LOCAL_MACHINE\`key` as text or number; false
// when the key or value is missing.
bool RegString(const std::string& key, const char* name, std::string* out) {
  char buf[1024] = {};
  DWORD size = sizeof buf, type = 0;
  if (::RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, &type, buf, &size) !=
      ERROR_SUCCESS)
    return false;
  *out = buf;
  return true;
}
bool RegDword(const std::string& key, const char* name, DWORD* out) {
  DWORD size = sizeof *out;
  return ::RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, out,
                        &size) == ERROR_SUCCESS;
}
bool KeyExists(const std::string& key) {
  HKEY h = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
    return false;
  ::RegCloseKey(h);
  return true;
}

bool Registered() {
  ServiceHandle manager(Manager());
  ServiceHandle service(::OpenServiceA(manager.get(), kName, SERVICE_QUERY_STATUS));
  return static_cast<bool>(service);
}

// Waits until the service reaches `state`, 30 s at most; the status seen last.
SERVICE_STATUS_PROCESS WaitForState(SC_HANDLE service, DWORD state) {
  SERVICE_STATUS_PROCESS status{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &needed))
      return status;
    if (status.dwCurrentState == state || std::chrono::steady_clock::now() > deadline)
      return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> Events() {
  std::ifstream in(Program() + ".events");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class ServiceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(UninstallService(kName, &error)) << error;
    ASSERT_NE(::GetFileAttributesA(Program().c_str()), INVALID_FILE_ATTRIBUTES) << Program();
    std::remove((Program() + ".events").c_str());
    std::remove((Program() + ".slow").c_str());
  }
  void TearDown() override {
    std::string error;
    EXPECT_TRUE(UninstallService(kName, &error)) << error;
  }
};

TEST_F(ServiceHost, InstallRegistersTheServiceAndUninstallRemovesIt) {
  std::string done, error;
  ASSERT_TRUE(InstallService(Registration(), &done, &error)) << error;
  {
    ServiceHandle manager(Manager());
    ServiceHandle service(::OpenServiceA(manager.get(), kName, SERVICE_QUERY_CONFIG));
    ASSERT_TRUE(service) << ::GetLastError() << " manager " << (manager.get() != nullptr);
    std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    ASSERT_TRUE(::QueryServiceConfigA(service.get(),
                                      reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf.data()),
                                      static_cast<DWORD>(buf.size()), &needed));
    const auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf.data());
    EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    std::string quoted = "\"";
    quoted.append(Program()).append("\"");
    EXPECT_EQ(std::string(config->lpBinaryPathName), quoted);
    EXPECT_STREQ(config->lpDisplayName, "VYR host test");
    EXPECT_STREQ(config->lpServiceStartName, "LocalSystem");
    EXPECT_STREQ(config->lpDependencies, "");

    ASSERT_TRUE(::QueryServiceConfig2A(service.get(), SERVICE_CONFIG_DESCRIPTION, buf.data(),
                                       static_cast<DWORD>(buf.size()), &needed));
    const auto* description = reinterpret_cast<SERVICE_DESCRIPTIONA*>(buf.data());
    ASSERT_NE(description->lpDescription, nullptr);
    EXPECT_STREQ(description->lpDescription, "Test service of the service host.");
  }
  std::string text;
  DWORD types = 0;
  ASSERT_TRUE(RegString(EventSourceKey(kName), "EventMessageFile", &text));
  EXPECT_EQ(text, Program());
  ASSERT_TRUE(RegDword(EventSourceKey(kName), "TypesSupported", &types));
  EXPECT_EQ(types, 7u);
  ASSERT_TRUE(RegString(ServiceKey(kName), "Description", &text));
  EXPECT_EQ(text, "Test service of the service host.");

  ASSERT_TRUE(UninstallService(kName, &error)) << error;
  EXPECT_FALSE(Registered());
  EXPECT_FALSE(KeyExists(EventSourceKey(kName)));
  // Gone already: no error.
  EXPECT_TRUE(UninstallService(kName, &error)) << error;

  // Installed anew, the event source is made anew.
  ASSERT_TRUE(InstallService(Registration(), &done, &error)) << error;
  EXPECT_TRUE(RegDword(EventSourceKey(kName), "TypesSupported", &types));
}

// The service's start type and program as the manager holds them.
std::pair<DWORD, std::wstring> StartAndCommand() {
  ServiceHandle manager(Manager());
  ServiceHandle service(::OpenServiceW(manager.get(), Wide(kName).c_str(), SERVICE_QUERY_CONFIG));
  std::vector<BYTE> buf(8192);
  DWORD needed = 0;
  const auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!service ||
      !::QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                             static_cast<DWORD>(buf.size()), &needed)) {
    return {0, L"(unreadable)"};
  }
  return {config->dwStartType, config->lpBinaryPathName};
}

// Installed over a registration that a program holds open (a deletion
// would only mark it): the registration is kept and brought to this
// program. Once marked for deletion, the install says so.
TEST_F(ServiceHost, InstallOverARegistrationUpdatesItAndAMarkForDeletionIsSaid) {
  std::string done, error;
  ASSERT_TRUE(InstallService(Registration(), &done, &error)) << error;
  ServiceHandle manager(Manager());
  std::optional<ServiceHandle> held;
  held.emplace(::OpenServiceW(manager.get(), Wide(kName).c_str(), SERVICE_ALL_ACCESS));
  ASSERT_TRUE(*held);
  // As an earlier version left it: started by hand, another program.
  ASSERT_TRUE(::ChangeServiceConfigW(held->get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START,
                                     SERVICE_NO_CHANGE, L"\"C:\\old\\vyr_host_test.exe\"", nullptr,
                                     nullptr, nullptr, nullptr, nullptr, L"Old name"));
  ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(EventSourceKey(kName)).c_str());

  ASSERT_TRUE(InstallService(Registration(), &done, &error)) << error;
  EXPECT_EQ(done, "updated");
  const auto [start, command] = StartAndCommand();
  EXPECT_EQ(start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(Narrow(command), "\"" + Program() + "\"");
  std::string text;
  EXPECT_TRUE(RegString(EventSourceKey(kName), "EventMessageFile", &text));
  EXPECT_FALSE(ServiceMarkedForDeletion(kName));

  // Deleted while held open: only marked, and said so by both switches.
  ASSERT_TRUE(UninstallService(kName, &error)) << error;
  EXPECT_TRUE(Registered());
  EXPECT_TRUE(ServiceMarkedForDeletion(kName));
  EXPECT_FALSE(InstallService(Registration(), &done, &error));
  EXPECT_EQ(error, MarkedForDeletionText(kName));
  EXPECT_TRUE(UninstallService(kName, &error)) << error;
  EXPECT_TRUE(ServiceMarkedForDeletion(kName));

  held.reset();
  EXPECT_FALSE(Registered());
  EXPECT_FALSE(ServiceMarkedForDeletion(kName));
}

// The names of a list of texts each ended by a NUL, the list by another.
std::vector<std::string> MultiString(const wchar_t* list) {
  std::vector<std::string> names;
  for (const wchar_t* name = list; name != nullptr && *name != L'\0'; name += wcslen(name) + 1)
    names.push_back(Narrow(name));
  return names;
}

// What the registration sets beyond CreateServiceW, as it hands it to the
// manager: a restart after 5 s for every failure, also for an exit with an
// error; the service's own SID; only the privileges that the service uses.
TEST(ServiceExtraConfigTest, RestartsOnEveryFailureRunsWithItsSidAndKeepsFewPrivileges) {
  const ServiceExtraConfig config;
  EXPECT_EQ(config.failure_actions.dwResetPeriod, 86400u);
  ASSERT_EQ(config.failure_actions.cActions, 3u);
  for (DWORD i = 0; i < config.failure_actions.cActions; ++i) {
    EXPECT_EQ(config.failure_actions.lpsaActions[i].Type, SC_ACTION_RESTART);
    EXPECT_EQ(config.failure_actions.lpsaActions[i].Delay, 5000u);
  }
  EXPECT_TRUE(config.failure_actions_flag.fFailureActionsOnNonCrashFailures);
  EXPECT_EQ(config.sid_info.dwServiceSidType, static_cast<DWORD>(SERVICE_SID_TYPE_UNRESTRICTED));
  const std::vector<std::string> privileges = MultiString(config.privileges.pmszRequiredPrivileges);
  EXPECT_EQ(privileges, ServiceRequiredPrivileges());
  EXPECT_EQ(privileges,
            (std::vector<std::string>{"SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege",
                                      "SeIncreaseQuotaPrivilege", "SeImpersonatePrivilege",
                                      "SeChangeNotifyPrivilege"}));
}

// The same as the manager keeps it, where it keeps it (Wine's keeps none of
// these: there the records above are what is tested).
TEST_F(ServiceHost, TheManagerKeepsTheRecoveryTheSidAndThePrivileges) {
  std::string done, error;
  ASSERT_TRUE(InstallService(Registration(), &done, &error)) << error;
  ServiceHandle manager(Manager());
  ServiceHandle service(::OpenServiceW(manager.get(), Wide(kName).c_str(), SERVICE_QUERY_CONFIG));
  ASSERT_TRUE(service);
  const ServiceExtraConfig expected;
  std::vector<BYTE> buf(8192);
  auto query = [&](DWORD level) {
    DWORD needed = 0;
    if (::QueryServiceConfig2W(service.get(), level, buf.data(), static_cast<DWORD>(buf.size()),
                               &needed))
      return true;
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL)) << level;
    return false;
  };
  int kept = 0;
  if (query(SERVICE_CONFIG_FAILURE_ACTIONS)) {
    ++kept;
    const auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
    EXPECT_EQ(failure->dwResetPeriod, expected.failure_actions.dwResetPeriod);
    ASSERT_EQ(failure->cActions, expected.failure_actions.cActions);
    for (DWORD i = 0; i < failure->cActions; ++i) {
      EXPECT_EQ(failure->lpsaActions[i].Type, SC_ACTION_RESTART);
      EXPECT_EQ(failure->lpsaActions[i].Delay, 5000u);
    }
  }
  if (query(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)) {
    ++kept;
    EXPECT_TRUE(reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(buf.data())
                    ->fFailureActionsOnNonCrashFailures);
  }
  if (query(SERVICE_CONFIG_SERVICE_SID_INFO)) {
    ++kept;
    EXPECT_EQ(reinterpret_cast<SERVICE_SID_INFO*>(buf.data())->dwServiceSidType,
              static_cast<DWORD>(SERVICE_SID_TYPE_UNRESTRICTED));
  }
  if (query(SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO)) {
    ++kept;
    EXPECT_EQ(MultiString(reinterpret_cast<SERVICE_REQUIRED_PRIVILEGES_INFOW*>(buf.data())
                              ->pmszRequiredPrivileges),
              ServiceRequiredPrivileges());
  }
  if (kept == 0)
    GTEST_SKIP() << "this service control manager (Wine's) keeps no recovery actions, service "
                    "SID type or required privileges";
}

TEST_F(ServiceHost, FailingStepAfterTheRegistrationUndoesIt) {
  std::string done, error;
  const AfterInstallHook fails = [](const ServiceRegistration& r, std::string* why) {
    // The event source is made, then the next step fails.
    std::string ignored;
    RegisterEventSourceAndDescription(r, &ignored);
    *why = "the description could not be written";
    return false;
  };
  EXPECT_FALSE(InstallServiceWith(Registration(), fails, &done, &error));
  EXPECT_NE(error.find("the description could not be written"), std::string::npos) << error;
  EXPECT_NE(error.find("removed"), std::string::npos) << error;
  EXPECT_FALSE(Registered());
  EXPECT_FALSE(KeyExists(EventSourceKey(kName)));
}

TEST_F(ServiceHost, StartedAndStoppedThroughTheManager) {
  std::string done, error;
  ASSERT_TRUE(InstallService(Registration(), &done, &error)) << error;
  ServiceHandle manager(Manager());
  ServiceHandle service(::OpenServiceA(manager.get(), kName,
                                       SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                           SERVICE_QUERY_STATUS | SERVICE_INTERROGATE));
  ASSERT_TRUE(service);
  ASSERT_TRUE(::StartServiceA(service.get(), 0, nullptr)) << ::GetLastError();
  SERVICE_STATUS_PROCESS status = WaitForState(service.get(), SERVICE_RUNNING);
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(status.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  // Stop, shutdown and the power events (the PC's sleep): no pause, no
  // continue.
  EXPECT_EQ(status.dwControlsAccepted,
            static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                               SERVICE_ACCEPT_POWEREVENT));
  EXPECT_EQ(Events(), std::vector<std::string>{"start"});
  SERVICE_STATUS plain{};
  EXPECT_FALSE(::ControlService(service.get(), SERVICE_CONTROL_PAUSE, &plain));
  EXPECT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &plain));
  EXPECT_EQ(plain.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &plain)) << ::GetLastError();
  status = WaitForState(service.get(), SERVICE_STOPPED);
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(Events(), (std::vector<std::string>{"start", "stop"}));
}

// The manager's stop stops the service; a shutdown is told apart, so that
// the board's timer stays running through it. (Wine's manager sends no
// shutdown control, so the control handler's word is checked here.)
TEST(ServiceHostControls, ShutdownIsToldApartFromAStop) {
  EXPECT_EQ(StopRequestOfControl(SERVICE_CONTROL_STOP), StopRequest::kStop);
  EXPECT_EQ(StopRequestOfControl(SERVICE_CONTROL_SHUTDOWN), StopRequest::kSystemShutdown);
}

// A start and a stop that take their time are reported as pending, with
// the wait hint and no control accepted meanwhile; a stop longer than half
// the wait hint reports progress while it runs.
TEST_F(ServiceHost, PendingStatesCarryTheWaitHintAndProgress) {
  std::ofstream(Program() + ".slow") << 3000;
  std::string done, error;
  ASSERT_TRUE(InstallService(Registration(), &done, &error)) << error;
  ServiceHandle manager(Manager());
  ServiceHandle service(
      ::OpenServiceA(manager.get(), kName, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS));
  ASSERT_TRUE(service);
  auto query = [&] {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    ::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                           sizeof status, &needed);
    return status;
  };
  ASSERT_TRUE(::StartServiceA(service.get(), 0, nullptr)) << ::GetLastError();
  SERVICE_STATUS_PROCESS status = WaitForState(service.get(), SERVICE_START_PENDING);
  // The manager itself reports start pending until the service first does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (status.dwCurrentState == SERVICE_START_PENDING && status.dwWaitHint != 5000 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = query();
  }
  ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(status.dwWaitHint, 5000u);
  EXPECT_GE(status.dwCheckPoint, 1u);
  EXPECT_EQ(status.dwControlsAccepted, 0u);
  ASSERT_EQ(WaitForState(service.get(), SERVICE_RUNNING).dwCurrentState,
            static_cast<DWORD>(SERVICE_RUNNING));

  SERVICE_STATUS plain{};
  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &plain)) << ::GetLastError();
  EXPECT_EQ(plain.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(plain.dwWaitHint, 5000u);
  EXPECT_EQ(plain.dwControlsAccepted, 0u);
  const DWORD first = plain.dwCheckPoint;
  DWORD last = first;
  for (status = query(); status.dwCurrentState == SERVICE_STOP_PENDING; status = query()) {
    last = status.dwCheckPoint;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(last, first) << "no progress reported during a stop of 3 s";
  EXPECT_EQ(WaitForState(service.get(), SERVICE_STOPPED).dwCurrentState,
            static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(Events(), (std::vector<std::string>{"start", "stop"}));
}

}  // namespace
}  // namespace vyr
