// vyr_ls towards systemd: readiness, keep-alives and the stop notice, over a
// real notification socket.
#include "tests/daemon_scenario.h"
#include "tests/scenario.h"

namespace vyr::test {
namespace {

TEST_F(Scenario, NotifiesReadyKeepsAliveAndStopping) {
  const std::string path = dir_ / "notify.sock";
  NotifySocket manager(path);
  ASSERT_TRUE(manager.ok());
  auto receive_until = [&](const std::string& text, int count, milliseconds timeout) {
    return manager.ReceiveUntil([&] { return CountContaining(manager.messages, text) >= count; },
                                timeout);
  };

  // Keep-alives every half of the 600 ms asked for, also during the wait.
  StartService("", {{"NOTIFY_SOCKET", path}, {"WATCHDOG_USEC", "600000"}});
  EXPECT_TRUE(receive_until("READY=1", 1, milliseconds(5000)));
  EXPECT_TRUE(receive_until("WATCHDOG=1", 4, milliseconds(5000)));
  service_.Signal(SIGTERM);
  EXPECT_TRUE(receive_until("STOPPING=1", 1, milliseconds(5000)));
  EXPECT_EQ(service_.Wait(milliseconds(5000)), 0);
}

// Threads with nothing to do sleep until their next due time, far longer
// than a step may take (the device control thread's life message a minute
// away, the monitor's next program check ten minutes away): that is no lack
// of progress, and the keep-alives must go on. The daemon runs in this
// process with allowances for one step of 2.5 and 3 s, so that the test
// need not wait out the product's 10 and 30 s.
TEST_F(DaemonScenario, KeepAlivesGoOnWhileTheThreadsSleepUntilTheirNextWork) {
  const std::string path = dir_ / "notify.sock";
  NotifySocket manager(path);
  ASSERT_TRUE(manager.ok());
  ScopedEnv notify("NOTIFY_SOCKET", path), interval("WATCHDOG_USEC", "600000");

  StartBoard();
  DaemonTimings timings;
  // Above a board transaction's 2.5 s, which the allowance must cover.
  timings.device_step_allowance_ms = 2600;
  timings.monitor_step_allowance_ms = 3000;
  StartDaemon(
      "wait_time_after_start_s = 1\n"
      "program_ctrl_process_name = \"notify_tests\"\n"
      "program_ctrl_command_line = \"/bin/true\"\n"
      "program_ctrl_check_period_s = 600\n",
      timings);
  ASSERT_TRUE(LogHas("VYR timer init ok", milliseconds(15000)));
  ASSERT_TRUE(LogHas("check process", milliseconds(15000)));
  // Past both threads' allowance for one step.
  const auto start = Clock::now();
  manager.ReceiveUntil([] { return false; }, milliseconds(4000));
  EXPECT_LT(manager.LongestGap(start), milliseconds(1000));
  EXPECT_EQ(FindLine(Log(), "Keep-alive withheld"), -1);
}

}  // namespace
}  // namespace vyr::test
