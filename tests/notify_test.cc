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

}  // namespace
}  // namespace vyr::test
