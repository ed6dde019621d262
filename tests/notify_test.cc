// vyr_ls towards systemd: readiness, keep-alives and the stop notice, over a
// real notification socket.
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
// of progress, and the keep-alives must go on.
TEST_F(Scenario, KeepAlivesGoOnWhileTheThreadsSleepUntilTheirNextWork) {
  const std::string path = dir_ / "notify.sock";
  NotifySocket manager(path);
  ASSERT_TRUE(manager.ok());

  StartBoard();
  StartService(
      "wait_time_after_start_s = 1\n"
      "program_ctrl_process_name = \"vyr_ls\"\n"
      "program_ctrl_command_line = \"/bin/true\"\n"
      "program_ctrl_check_period_s = 600\n",
      {{"NOTIFY_SOCKET", path}, {"WATCHDOG_USEC", "2000000"}});
  ASSERT_TRUE(LogHas("VYR timer init ok", milliseconds(15000)));
  ASSERT_TRUE(LogHas("check process ok", milliseconds(15000)));
  // Past both threads' allowance for one step (10 s and 30 s).
  manager.ReceiveUntil([] { return false; }, milliseconds(33000));
  EXPECT_GE(manager.keepalives.size(), 25u);
  EXPECT_EQ(FindLine(Log(), "Keep-alive withheld"), -1);
  StopService();
}

}  // namespace
}  // namespace vyr::test
