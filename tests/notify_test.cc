// vyr_ls towards systemd: readiness, keep-alives and the stop notice, over a
// real notification socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/scenario.h"

namespace vyr::test {
namespace {

TEST_F(Scenario, NotifiesReadyKeepsAliveAndStopping) {
  const std::string path = dir_ / "notify.sock";
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{0, 100000};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::vector<std::string> messages;
  auto receive_until = [&](const std::string& text, int count, milliseconds timeout) {
    return WaitUntil(
        [&] {
          char buf[512];
          ssize_t n = recv(sock, buf, sizeof buf, 0);
          if (n > 0) messages.emplace_back(buf, static_cast<size_t>(n));
          return CountContaining(messages, text) >= count;
        },
        timeout);
  };

  // Keep-alives every half of the 600 ms asked for, also during the wait.
  StartService("", {{"NOTIFY_SOCKET", path}, {"WATCHDOG_USEC", "600000"}});
  EXPECT_TRUE(receive_until("READY=1", 1, milliseconds(5000)));
  EXPECT_TRUE(receive_until("WATCHDOG=1", 4, milliseconds(5000)));
  service_.Signal(SIGTERM);
  EXPECT_TRUE(receive_until("STOPPING=1", 1, milliseconds(5000)));
  EXPECT_EQ(service_.Wait(milliseconds(5000)), 0);
  close(sock);
}

// Threads with nothing to do sleep until their next due time, far longer
// than a step may take (the device control thread's life message a minute
// away, the monitor's next program check ten minutes away): that is no lack
// of progress, and the keep-alives must go on.
TEST_F(Scenario, KeepAlivesGoOnWhileTheThreadsSleepUntilTheirNextWork) {
  const std::string path = dir_ / "notify.sock";
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{0, 100000};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int keepalives = 0;
  auto receive_for = [&](milliseconds span) {
    WaitUntil(
        [&] {
          char buf[512];
          ssize_t n = recv(sock, buf, sizeof buf, 0);
          if (n > 0 &&
              std::string(buf, static_cast<size_t>(n)).find("WATCHDOG=1") != std::string::npos)
            ++keepalives;
          return false;
        },
        span);
  };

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
  receive_for(milliseconds(33000));
  EXPECT_GE(keepalives, 25);
  EXPECT_EQ(FindLine(Log(), "Keep-alive withheld"), -1);
  StopService();
  close(sock);
}

}  // namespace
}  // namespace vyr::test
