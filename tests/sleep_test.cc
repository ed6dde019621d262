// The PC's sleep and wake-up as logind tells them, on a private system bus
// with a fake logind that puts the PC to sleep as logind does: it waits for
// the delay locks to go, then the PC's processes stand still (the daemon is
// stopped with SIGSTOP) while the board, on its own power, counts on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "tests/scenario.h"

namespace vyr::test {
namespace {

const std::string kFakeLogind = std::string(VYR_SOURCE_DIR) + "/tests/fake_logind.py";

class SleepScenario : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    if (RunQuietly({"/usr/bin/python3", "-c", "import dbusmock"}) != 0 ||
        access("/usr/bin/dbus-daemon", X_OK) != 0)
      GTEST_SKIP() << "python3-dbusmock or dbus-daemon is not installed";
    ASSERT_TRUE(logind_.Start({"/usr/bin/python3", kFakeLogind}));
    const int address = logind_.WaitForLine("unix:", milliseconds(20000));
    ASSERT_GE(address, 0) << "the fake logind did not start";
    bus_ = logind_.Lines()[static_cast<size_t>(address)];
  }

  void TearDown() override {
    if (service_.Running()) service_.Signal(SIGCONT);
    logind_.SendLine("quit");
    logind_.Wait(milliseconds(10000));
    Scenario::TearDown();
  }

  /// Sends a command to the fake logind; its answer.
  std::string Ask(const std::string& command) {
    const size_t from = logind_.Lines().size();
    logind_.SendLine(command);
    const int at = logind_.WaitForLineWhere([](const std::string&) { return true; },
                                            milliseconds(20000), from);
    return at < 0 ? "(no answer)" : logind_.Lines()[static_cast<size_t>(at)];
  }

  /// Starts the board with a 3 s watchdog period and the service on the
  /// fake's bus, and waits until the board is fed and the sleep locked.
  void StartFedBoard() {
    StartBoard({"--period-ms", "3000"});
    StartService("life_beakon_period_ms = 300\n", {{"DBUS_SYSTEM_BUS_ADDRESS", bus_}});
    ASSERT_TRUE(BoardHas("rx CMD_TIMER_RESET", milliseconds(10000)));
    ASSERT_EQ(Ask("wait-lock"), "locked") << "the service took no delay lock on sleep";
  }

  /// Puts the PC to sleep: the service's processes stand still once the
  /// locks are gone.
  void Sleep() {
    const std::string answer = Ask("sleep " + std::to_string(service_.pid()));
    ASSERT_TRUE(answer.starts_with("asleep ")) << answer;
    ASSERT_NE(answer, "asleep late") << "the lock was still held after logind's longest delay";
  }

  Child logind_;
  std::string bus_;
};

// The timer stop reaches the board before the lock goes: the daemon stands
// still from then on, the board's period passes twice, and the board does
// not reset the sleeping PC. After the wake-up the board is connected and
// fed again as at a start, and a new lock is taken for the next sleep.
TEST_F(SleepScenario, TimerStopsBeforeTheLockGoesAndStartsAgainAtTheWakeUp) {
  ASSERT_NO_FATAL_FAILURE(StartFedBoard());
  const size_t inits = BoardTimes("rx CMD_TIMER_INIT").size();
  ASSERT_NO_FATAL_FAILURE(Sleep());
  EXPECT_TRUE(BoardHas("event watchdog stopped", milliseconds(2000)));
  EXPECT_FALSE(BoardHas("event watchdog fired", milliseconds(6500)))
      << "the board reset a PC that was asleep";

  const size_t resets = BoardTimes("rx CMD_TIMER_RESET").size();
  const auto woke = Clock::now();
  ASSERT_EQ(Ask("wake " + std::to_string(service_.pid())), "awake");
  ASSERT_TRUE(BoardHas("rx CMD_TIMER_INIT", milliseconds(10000), static_cast<int>(inits) + 1));
  const auto started = Clock::now();
  ASSERT_TRUE(BoardHas("rx CMD_TIMER_RESET", milliseconds(10000), static_cast<int>(resets) + 1));
  const auto fed = Clock::now();
  std::cout << "wake-up to the timer start "
            << std::chrono::duration_cast<milliseconds>(started - woke).count()
            << " ms, to the first life message "
            << std::chrono::duration_cast<milliseconds>(fed - woke).count() << " ms\n";
  EXPECT_EQ(Ask("wait-lock"), "locked");
  EXPECT_EQ(Ask("locks"), "locks 1");
  StopService();

  const std::vector<std::string> log = Log();
  const int slept = FindLine(log, " - PC going to sleep");
  const int stopped = FindLine(log, " - VYR timer stop ok");
  const int woken = FindLine(log, " - PC woke from sleep");
  ASSERT_GE(slept, 0);
  EXPECT_EQ(stopped, slept + 1);
  EXPECT_GT(woken, stopped);
  EXPECT_GT(FindLine(log, " - VYR timer init ok", static_cast<size_t>(woken)), woken);
  EXPECT_EQ(FindLine(log, "not watched"), -1);
  const std::vector<std::string> history = ReadLines(dir_ / "state/reset_history.txt");
  EXPECT_EQ(CountContaining(history, "\tsleep"), 1);
  EXPECT_EQ(CountContaining(history, "\twake"), 1);
}

// A PC that does not wake from its sleep (hibernated, then started afresh):
// the next start calls the last run's end a sleep, not a lost run; but only
// where the board took the timer stop, since a board that did not may
// reset the sleeping PC.
struct AsleepCase {
  const char* name;
  bool board_silent;
  const char* previous_run;
};
void PrintTo(const AsleepCase& c, std::ostream* os) { *os << c.name; }

class RunEndedAsleep : public SleepScenario, public ::testing::WithParamInterface<AsleepCase> {};

TEST_P(RunEndedAsleep, IsNoLostRunWhereTheBoardTookTheStop) {
  const AsleepCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartFedBoard());
  if (c.board_silent) board_.SendLine("silent on");
  ASSERT_NO_FATAL_FAILURE(Sleep());
  service_.Signal(SIGKILL);
  service_.Wait(milliseconds(10000));
  board_.SendLine("silent off");
  Child again;
  StartService("life_beakon_period_ms = 300\n", {{"DBUS_SYSTEM_BUS_ADDRESS", bus_}}, -1, &again);
  ASSERT_TRUE(LogHas("Service started", milliseconds(5000), 2));
  EXPECT_TRUE(LogHas(c.previous_run, milliseconds(5000))) << c.previous_run;
  StopService(&again);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, RunEndedAsleep,
    ::testing::Values(AsleepCase{"StopTaken", false,
                                 "The previous run ended with the PC going to sleep at "},
                      AsleepCase{"BoardSilent", true,
                                 "The previous run ended without a stop: the board reset the PC"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without logind the service says once that sleep is not watched, and
// feeds the board as before: with no bus at all, and with a bus that takes
// the connection and never answers (which must not hold up the start or the
// stop).
TEST_F(SleepScenario, NoLogindIsSaidOnce) {
  const std::string silent_path = dir_ / "silent-bus";
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(silent_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, silent_path.c_str(), silent_path.size());
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  const struct {
    const char* name;
    std::string bus;
    const char* why;
  } cases[] = {
      {"no bus", "unix:path=" + dir_ / "no-bus", "cannot connect to the system bus"},
      {"silent bus", "unix:path=" + silent_path, "the system bus did not answer"},
  };
  StartBoard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(log_.c_str());
    const size_t inits = BoardTimes("rx CMD_TIMER_INIT").size();
    Child daemon;
    StartService("life_beakon_period_ms = 300\n", {{"DBUS_SYSTEM_BUS_ADDRESS", c.bus}}, -1,
                 &daemon);
    ASSERT_TRUE(BoardHas("rx CMD_TIMER_INIT", milliseconds(10000), static_cast<int>(inits) + 1));
    ASSERT_TRUE(LogHas("Life message send ok", milliseconds(10000), 2));
    StopService(&daemon);
    const std::vector<std::string> log = Log();
    EXPECT_EQ(CountContaining(log, " - Sleep and hibernation not watched ("), 1);
    EXPECT_EQ(CountContaining(log, c.why), 1);
  }
  ::close(silent);
}

}  // namespace
}  // namespace vyr::test
