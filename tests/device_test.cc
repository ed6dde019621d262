// The real vyr_ls against the board simulator: the watchdog feed.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "tests/scenario.h"

namespace vyr::test {
namespace {

class ModelScenario : public Scenario, public ::testing::WithParamInterface<const char*> {};

TEST_P(ModelScenario, IdentifiesStartsTimerFeedsItAndStopsItOnStop) {
  StartBoard({"--model", GetParam()});
  StartService("life_beakon_period_ms = 1000\n");
  ASSERT_TRUE(LogHas("Life message send ok", milliseconds(15000), 3));
  auto log = Log();
  EXPECT_TRUE(log[0].ends_with(" - Service started"));
  int open = FindLine(log, "VYR COM port open ok (COM3)");
  int version = FindLine(log, "VYR version ok");
  int init = FindLine(log, "VYR timer init ok");
  ASSERT_GE(open, 0);
  EXPECT_LT(open, version);
  EXPECT_LT(version, init);
  EXPECT_LT(init, FindLine(log, "Life message send ok"));

  // The board saw the timer start, then life messages no closer together
  // than the period, and its watchdog never fired.
  EXPECT_TRUE(BoardHas("rx CMD_TIMER_RESET", milliseconds(5000), 3));
  auto inits = BoardTimes("rx CMD_TIMER_INIT");
  auto resets = BoardTimes("rx CMD_TIMER_RESET");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_GE(resets[0] - inits[0], 950);
  for (size_t i = 1; i < resets.size(); ++i) EXPECT_GE(resets[i] - resets[i - 1], 950);
  EXPECT_EQ(CountContaining(board_.Lines(), "event watchdog fired"), 0);

  StopService();
  EXPECT_TRUE(BoardHas("rx CMD_TIMER_STOP", milliseconds(2000)));
  log = Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log[log.size() - 2].ends_with(" - VYR timer stop ok")) << log[log.size() - 2];
  EXPECT_TRUE(log.back().ends_with(" - Service stopped"));
}

INSTANTIATE_TEST_SUITE_P(BothModels, ModelScenario, ::testing::Values("lumo", "kestrova"));

TEST_F(Scenario, UnansweredLifeMessageReconnects) {
  StartBoard();
  StartService("life_beakon_period_ms = 500\n");
  ASSERT_TRUE(LogHas("Life message send ok", milliseconds(15000)));
  board_.SendLine("silent on");
  ASSERT_TRUE(LogHas("Life message send fail", milliseconds(10000)));
  board_.SendLine("silent off");
  ASSERT_TRUE(LogHas("VYR timer init ok", milliseconds(20000), 2));
  auto log = Log();
  int fail = FindLine(log, "Life message send fail");
  // After the failure the next pass opens the port again, identifies the
  // board and starts its timer anew.
  EXPECT_GE(FindLine(log, "VYR COM port open ok (COM3)", fail), 0);
  EXPECT_GE(CountContaining(board_.Lines(), "rx CMD_IDENTIFY"), 2);
  StopService();
}

TEST_F(Scenario, BoardThatHangsUpIsReopened) {
  StartBoard();
  StartService("life_beakon_period_ms = 500\n");
  ASSERT_TRUE(LogHas("Life message send ok", milliseconds(15000)));
  board_.SendLine("hangup");
  ASSERT_TRUE(LogHas("Life message send fail", milliseconds(10000)));
  ASSERT_TRUE(LogHas("VYR timer init ok", milliseconds(20000), 2));
  StopService();
}

TEST_F(Scenario, StopWhileDisconnectedSendsNothing) {
  StartBoard({"--silent"});
  StartService("");
  ASSERT_TRUE(LogHas("VYR version fail", milliseconds(15000)));
  StopService();
  auto log = Log();
  EXPECT_EQ(FindLine(log, "VYR timer stop"), -1);
  EXPECT_TRUE(log.back().ends_with(" - Service stopped"));
  EXPECT_EQ(CountContaining(board_.Lines(), "rx CMD_TIMER_STOP"), 0);
}

TEST_F(Scenario, PortThatIsNotListedIsRetriedEveryFiveSeconds) {
  StartService("vyr_com_port = \"COM9\"\n");
  ASSERT_TRUE(LogHas("VYR COM port open fail (COM9)", milliseconds(10000)));
  auto first = Clock::now();
  ASSERT_TRUE(LogHas("VYR COM port open fail (COM9)", milliseconds(10000), 2));
  // The retries wait 5 s each: they never run hot.
  EXPECT_GE(Clock::now() - first, milliseconds(4500));
  StopService();
}

TEST_F(Scenario, PortHeldByAnotherProcessFailsToOpen) {
  StartBoard();
  char target[256] = {};
  ASSERT_GT(readlink((ports_ + "/COM3").c_str(), target, sizeof target - 1), 0);
  int holder = open(target, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  StartService("");
  // Five tries 5 s apart, then one more wait: about 30 s to the first line.
  ASSERT_TRUE(LogHas("VYR COM port open fail (COM3)", milliseconds(45000)));
  EXPECT_EQ(FindLine(Log(), "VYR COM port open ok"), -1);
  EXPECT_EQ(CountContaining(board_.Lines(), "rx "), 0);
  close(holder);
  ASSERT_TRUE(LogHas("VYR timer init ok", milliseconds(45000)));
  StopService();
}

// Reset requests come from the monitor: a check address that can never
// answer (0.0.0.0 is refused without sending anything) fails every cycle.
constexpr const char* kFailingChecks =
    "wait_time_after_start_s = 1\n"
    "check_addr_count = 1\n"
    "check_addr_0 = \"ICMP - 0.0.0.0\"\n"
    "check_ok_period_s = 600\n"
    "check_fail_period_s = 600\n"
    "check_fail_loop_count = 0\n";

TEST_F(Scenario, RequestRaisedWhileDisconnectedIsCarriedOutAfterTimerInit) {
  StartBoard({"--silent"});
  StartService(std::string(kFailingChecks) + "reset_modem = true\n");
  ASSERT_TRUE(LogHas("ping fail", milliseconds(15000)));
  ASSERT_TRUE(LogHas("VYR version fail", milliseconds(15000)));
  EXPECT_EQ(FindLine(Log(), "modem reset ok"), -1);
  board_.SendLine("silent off");
  ASSERT_TRUE(LogHas("modem reset ok", milliseconds(20000)));
  auto log = Log();
  EXPECT_LT(FindLine(log, "VYR timer init ok"), FindLine(log, "modem reset ok"));
  auto lines = board_.Lines();
  EXPECT_LT(FindLine(lines, "rx CMD_TIMER_INIT"), FindLine(lines, "rx CMD_MODEM_RESET"));
  StopService();
}

TEST_F(Scenario, BothRequestsInOnePassModemFirstThenPcAfterOneSecond) {
  StartBoard();
  StartService(std::string(kFailingChecks) +
               "reset_modem = true\nreset_comp = true\n"
               "check_fail_loop_count_before_reset_comp = 0\n");
  ASSERT_TRUE(BoardHas("rx CMD_PC_RESET", milliseconds(20000)));
  auto log = Log();
  int modem = FindLine(log, "modem reset ok");
  int pc = FindLine(log, "reset pc ok");
  ASSERT_GE(modem, 0);
  EXPECT_LT(modem, pc);
  auto modem_at = BoardTimes("rx CMD_MODEM_RESET");
  auto pc_at = BoardTimes("rx CMD_PC_RESET");
  ASSERT_EQ(modem_at.size(), 1u);
  ASSERT_EQ(pc_at.size(), 1u);
  EXPECT_GE(pc_at[0] - modem_at[0], 1000);
  StopService();
}

}  // namespace
}  // namespace vyr::test
