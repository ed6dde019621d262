// The Windows probe's own side: it runs in process on the system's Internet
// client library. The contract that both systems' probes keep is tested in
// ../http_probe_contract_test.cc.
#include "service/monitoring/http_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "service/monitoring/http_probe_test.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

using test::Clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A scheme further on in the text makes it no URL the library takes: no
// request at all.
TEST_F(HttpProbeTest, SchemeInTheQueryIsNoUrl) {
  ASSERT_GT(server_.port(), 0);
  EXPECT_FALSE(HttpProbe(server_.Address("/ok?next=http://other"), nullptr));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpProbeTest, WakeEndsAWaitingProbe) {
  test::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  {
    // Signalled before the call: no connection is made.
    WakeEvent wake;
    wake.Signal();
    EXPECT_FALSE(HttpProbe(silent.Address(), &wake));
    EXPECT_FALSE(silent.Accept(0));
  }
  // The library's own work on the given-up request ends by the bound.
  test::ScopedEnv bound("VYR_HTTP_PROBE_TIMEOUT_S", "2");
  WakeEvent wake;
  ASSERT_TRUE(wake.valid());
  Clock::time_point signalled = Clock::now();
  std::thread waker([&] {
    // Signal once the probe's connection has arrived, so the probe waits.
    EXPECT_TRUE(silent.Accept(10000));
    signalled = Clock::now();
    wake.Signal();
  });
  EXPECT_FALSE(HttpProbe(silent.Address(), &wake));
  waker.join();
  EXPECT_LT(uint64_t(MsSince(signalled)), test::SlackMs(1000));
  // The given-up request runs out inside the library while these probes
  // run; the probes after it work as before.
  EXPECT_FALSE(HttpProbe(silent.Address(), nullptr));
  EXPECT_TRUE(HttpProbe(server_.Address("/ok"), nullptr));
}

}  // namespace
}  // namespace vyr
