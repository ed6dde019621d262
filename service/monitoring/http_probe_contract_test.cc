// The HTTP probe as both systems must make it, one source built into the
// tests of each: the URL rules, the bounds, how the final status and the
// failures on the way map to a check's result, the request itself. What
// only one system's probe does is tested in linux/http_probe_test.cc and
// win/http_probe_test.cc.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "service/monitoring/http_probe.h"
#include "service/monitoring/http_probe_test.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

using test::Clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(BuildProbeUrlTest, PrefixRules) {
  struct Case {
    const char* host;
    const char* url;
  };
  const Case cases[] = {
      {"example.org", "http://example.org"},
      {"example.org/status/check", "http://example.org/status/check"},
      {"http://example.org/", "http://example.org/"},
      {"HTTP://Example.org/", "HTTP://Example.org/"},
      {"example.org/?next=http://other.org", "example.org/?next=http://other.org"},
      {"https://example.org/", "https://example.org/"},
      {"HTTPS://example.org/", "HTTPS://example.org/"},
      {"example.org/?next=https://other.org", "http://example.org/?next=https://other.org"},
      {"", "http://"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildProbeUrl(c.host), c.url) << c.host;
}

TEST(HttpProbeLimitMsTest, SixtySecondsPlusMarginUnlessShortenedForTests) {
  struct Case {
    const char* value;
    int64_t limit_ms;
  };
  const Case cases[] = {{nullptr, 65000}, {"1", 6000},   {"60", 65000},
                        {"0", 65000},     {"61", 65000}, {"x", 65000}};
  for (const Case& c : cases) {
    test::ScopedEnv timeout("VYR_HTTP_PROBE_TIMEOUT_S",
                            c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(HttpProbeLimitMs(), c.limit_ms) << (c.value ? c.value : "unset");
  }
}

// Reachable is a final status of 200 or 302, redirects followed; the probe
// itself has no fault to report for any of them.
TEST_F(HttpProbeTest, FinalStatusDecides) {
  ASSERT_GT(server_.port(), 0);
  struct Case {
    const char* path;
    bool reachable;
  };
  const Case cases[] = {
      {"/ok", true},
      {"/found", true},  // a 302 without a target stays the final answer
      {"/found-to-ok", true},
      {"/moved-to-ok", true},
      {"/chain1", true},
      {"/moved", false},
      {"/moved-to-missing", false},
      {"/not-modified", false},
      {"/missing", false},
      {"/status500", false},
      // Given up after 10 redirects, long before the probe's bound.
      {"/loop", false},
  };
  const auto start = Clock::now();
  for (const Case& c : cases) {
    std::string fault = "left over";
    EXPECT_EQ(HttpProbe(server_.Address(c.path), nullptr, &fault), c.reachable) << c.path;
    EXPECT_EQ(fault, "") << c.path;
  }
  EXPECT_LT(MsSince(start), 20000);
  EXPECT_GE(RequestsFor("/loop"), 10u);
  EXPECT_LE(RequestsFor("/loop"), 12u);
}

// A failure on the way to a status is an unreachable address, within the
// probe's bound (shortened here) also where the server never answers.
TEST_F(HttpProbeTest, FailuresAreUnreachableWithinTheBound) {
  ASSERT_GT(server_.port(), 0);
  test::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  const int closed = test::ClosedLoopbackPort();
  ASSERT_GT(closed, 0);
  struct Case {
    const char* what;
    std::string host;
    const char* bound_s;  // VYR_HTTP_PROBE_TIMEOUT_S
    int64_t least_ms;     // at least this long (a silent server: the bound)
    int64_t most_ms;      // less than this
  };
  const Case cases[] = {
      {"no host", "", "2", 0, 5000},
      {"nothing listens", "127.0.0.1:" + std::to_string(closed) + "/", "2", 0, 5000},
      // The plain server cannot complete a TLS handshake: no status.
      {"https to a plain server", "https://" + server_.Address("/ok"), "2", 0, 10000},
      // The tick behind the wait moves in steps of 16 ms on Windows.
      {"a server that never answers", silent.Address(), "1", 900, 5000},
  };
  for (const Case& c : cases) {
    test::ScopedEnv bound("VYR_HTTP_PROBE_TIMEOUT_S", c.bound_s);
    std::string fault = "left over";
    const auto start = Clock::now();
    EXPECT_FALSE(HttpProbe(c.host, nullptr, &fault)) << c.what;
    const int64_t elapsed = MsSince(start);
    EXPECT_EQ(fault, "") << c.what;
    EXPECT_GE(elapsed, c.least_ms) << c.what;
    EXPECT_LT(elapsed, c.most_ms) << c.what;
  }
  EXPECT_EQ(RequestsFor("/ok"), 0u) << "the https entry was asked for in plain";
}

// One GET of the address as the check entry writes it (any letter case of
// the scheme, the query kept), naming the probe and refusing caches.
TEST_F(HttpProbeTest, RequestAsTheCheckAddressSaysWithoutCaches) {
  ASSERT_GT(server_.port(), 0);
  EXPECT_TRUE(HttpProbe("HTTP://" + server_.Address("/ok?from=probe"), nullptr));
  const std::vector<test::HttpRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/ok?from=probe");
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].Header("user-agent"), "InetURL:/1.0");
  EXPECT_EQ(seen[0].Header("cache-control"), "no-cache");
  EXPECT_EQ(seen[0].Header("pragma"), "no-cache");
}

// The status decides; the body is not waited for (with it read, this
// transfer would run into the bound and fail).
TEST_F(HttpProbeTest, DoesNotReadTheBody) {
  ASSERT_GT(server_.port(), 0);
  const auto start = Clock::now();
  EXPECT_TRUE(HttpProbe(server_.Address("/endless"), nullptr));
  EXPECT_LT(MsSince(start), 10000);
}

}  // namespace
}  // namespace vyr
