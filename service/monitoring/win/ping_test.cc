#include "service/monitoring/ping.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/timing_slack.h"

namespace vyr {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The hosts that tests/win/with_netns.sh makes: a router in a network
// namespace of its own that answers itself, drops one subnet silently and
// answers another with "host unreachable". Wine sends the echo requests from
// the host's sockets, so the router is reached through a veth pair from the
// namespace the tests run in.
struct Hosts {
  std::string router = Env("VYR_NETNS_ROUTER");
  std::string silent = Env("VYR_NETNS_SILENT");
  std::string unreachable = Env("VYR_NETNS_UNREACHABLE");

  /// Why the hosts are missing; empty when they are there.
  std::string SkipReason() const {
    if (std::string reason = Env("VYR_NETNS_SKIP"); !reason.empty()) return reason;
    if (router.empty() || silent.empty() || unreachable.empty())
      return "run through tests/win/with_netns.sh, which makes the hosts";
    return {};
  }
};

#define SKIP_WITHOUT_HOSTS(hosts) \
  if (std::string reason = (hosts).SkipReason(); !reason.empty()) GTEST_SKIP() << reason

TEST(PingHostTest, AnswerTimeOutAndErrorReport) {
  const Hosts hosts;
  SKIP_WITHOUT_HOSTS(hosts);
  struct Case {
    std::string host;
    int32_t timeout_ms;
    bool answered;
    int64_t least_ms;  // at least this long (a silent host: the time-out)
    int64_t most_ms;   // less than this
  };
  const Case cases[] = {
      {"127.0.0.1", 2000, true, 0, 2000},
      {"127.1", 2000, true, 0, 2000},
      {"localhost", 2000, true, 0, 2000},
      {hosts.router, 2000, true, 0, 2000},
      {"", 2000, false, 0, 1000},
      // The local host would answer an echo to 0.0.0.0.
      {"0.0.0.0", 2000, false, 0, 1000},
      // The tick behind the echo service's time-out moves in steps of 16 ms.
      {hosts.silent, 400, false, 350, 3000},
      // The router's report ends the probe long before its time-out.
      {hosts.unreachable, 10000, false, 0, 5000},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    EXPECT_EQ(PingHost(c.host, c.timeout_ms, nullptr), c.answered) << c.host;
    const int64_t elapsed = MsSince(start);
    EXPECT_GE(elapsed, c.least_ms) << c.host;
    EXPECT_LT(uint64_t(elapsed), test::SlackMs(uint64_t(c.most_ms))) << c.host;
  }
}

TEST(PingHostTest, ZeroOrNegativeTimeOutDoesNotWait) {
  const Hosts hosts;
  SKIP_WITHOUT_HOSTS(hosts);
  for (int32_t timeout_ms : {0, -5}) {
    const auto start = Clock::now();
    EXPECT_FALSE(PingHost(hosts.silent, timeout_ms, nullptr)) << timeout_ms;
    EXPECT_LT(uint64_t(MsSince(start)), test::SlackMs(1000)) << timeout_ms;
  }
}

TEST(PingHostTest, WakeEndsTheWaitWhileTheRequestRunsToItsEnd) {
  const Hosts hosts;
  SKIP_WITHOUT_HOSTS(hosts);
  {
    // Signalled before the call: nothing is sent, nothing waited for.
    WakeEvent wake;
    wake.Signal();
    const auto start = Clock::now();
    EXPECT_FALSE(PingHost(hosts.silent, 20000, &wake));
    EXPECT_LT(uint64_t(MsSince(start)), test::SlackMs(1000));
  }
  // Signalled during the wait: the probe gives up at once, while the echo
  // service keeps the request and its buffer to the request's own time-out.
  WakeEvent wake;
  ASSERT_TRUE(wake.valid());
  Clock::time_point signalled;
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    signalled = Clock::now();
    wake.Signal();
  });
  EXPECT_FALSE(PingHost(hosts.silent, 1000, &wake));
  waker.join();
  EXPECT_LT(uint64_t(MsSince(signalled)), test::SlackMs(1000));
  // The given-up request ends and is freed while these probes run; probes
  // after it work as before.
  EXPECT_FALSE(PingHost(hosts.silent, 1500, nullptr));
  EXPECT_TRUE(PingHost(hosts.router, 2000, nullptr));
}

}  // namespace
}  // namespace vyr
