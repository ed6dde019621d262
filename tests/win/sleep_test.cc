// The PC's sleep and wake-up on Windows: the daemon runs in this process
// against the simulated board (tests/win/with_sim.sh), and the power events
// go to the service's control handler as the service control manager calls
// it; Wine's manager sends none of its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win/service_install.h"
#include "service/log.h"
#include "service/service.h"
#include "tests/support/test_support.h"

namespace {

using std::chrono::milliseconds;
using vyr::test::FindLine;
using vyr::test::ReadLines;
using vyr::test::WaitUntil;

constexpr milliseconds kPace(50);
constexpr const char* kSettingsKey = "Software\\Tolvar\\VYR Lumo";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The simulated board's event lines "[seconds.ms] message" with `message`.
size_t BoardCount(const std::string& message) {
  size_t n = 0;
  for (const std::string& line : ReadLines(Env("VYR_TEST_SIM_LOG"))) {
    const size_t at = line.find("] ");
    if (at != std::string::npos && line.substr(at + 2) == message) ++n;
  }
  return n;
}

// The settings key holding the port, a short life period, no checks and
// the log at `log`.
bool WriteSettings(const std::string& port, const std::string& log) {
  ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, kSettingsKey);
  HKEY key = nullptr;
  if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0,
                        KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  auto text = [key](const char* name, const std::string& value) {
    ::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>(value.size() + 1));
  };
  auto number = [key](const char* name, DWORD value) {
    ::RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  };
  text("vyr_com_port", port);
  text("log_file_path", log);
  number("life_beakon_period_ms", 300);
  number("wait_time_after_start_s", 1);
  number("check_addr_count", 0);
  ::RegCloseKey(key);
  return true;
}

// The suspend returns once the board's timer is stopped; asleep, the board
// gets nothing; the automatic resume connects it and starts its timer
// again as at a start.
TEST(PowerEvents, SuspendStopsTheBoardsTimerAndTheResumeStartsItAgain) {
  const std::string port = Env("VYR_TEST_PORT");
  if (port.empty()) GTEST_SKIP() << "no simulated board (run through tests/win/with_sim.sh)";
  vyr::test::TempDir dir;
  const std::string log = dir / "vyr_log.txt";
  vyr::test::ScopedEnv state("VYR_LUMO_STATE_DIR", dir.path());
  vyr::test::ScopedEnv runtime("VYR_LUMO_RUNTIME_DIR", dir.path());
  ASSERT_TRUE(WriteSettings(port, log));
  vyr::Daemon daemon;
  daemon.Start();
  ASSERT_TRUE(
      WaitUntil([] { return BoardCount("rx CMD_TIMER_RESET") >= 2; }, milliseconds(30000), kPace));

  const size_t inits = BoardCount("rx CMD_TIMER_INIT");
  EXPECT_EQ(
      vyr::ServiceControlHandler(SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, nullptr, nullptr),
      static_cast<DWORD>(NO_ERROR));
  // Acknowledged before the handler returned: the board has it.
  EXPECT_TRUE(WaitUntil([] { return BoardCount("event watchdog stopped") >= 1; },
                        milliseconds(2000), kPace));
  const size_t resets = BoardCount("rx CMD_TIMER_RESET");
  EXPECT_FALSE(WaitUntil([&] { return BoardCount("rx CMD_TIMER_RESET") > resets; },
                         milliseconds(1500), kPace))
      << "a life message went out while the PC slept";

  EXPECT_EQ(vyr::ServiceControlHandler(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC, nullptr,
                                       nullptr),
            static_cast<DWORD>(NO_ERROR));
  EXPECT_TRUE(WaitUntil([&] { return BoardCount("rx CMD_TIMER_INIT") > inits; },
                        milliseconds(30000), kPace));
  EXPECT_TRUE(WaitUntil([&] { return BoardCount("rx CMD_TIMER_RESET") > resets; },
                        milliseconds(30000), kPace));
  EXPECT_TRUE(daemon.Stop());
  EXPECT_TRUE(vyr::LogFlush(5000));
  const std::vector<std::string> lines = ReadLines(log);
  const int slept = FindLine(lines, " - PC going to sleep");
  ASSERT_GE(slept, 0);
  EXPECT_EQ(FindLine(lines, " - VYR timer stop ok", static_cast<size_t>(slept)), slept + 1);
  EXPECT_GT(FindLine(lines, " - PC woke from sleep"), slept);
  EXPECT_EQ(FindLine(lines, "not watched"), -1);
  ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, kSettingsKey);
}

}  // namespace
