// The Windows probe's own side: it runs in process on the system's Internet
// client library. The contract that both systems' probes keep is tested in
// ../http_probe_contract_test.cc.
#include "service/monitoring/http_probe.h"

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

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

// The machine's proxy of the services, set as `netsh winhttp set proxy`
// sets it, for the life of the object; what was set before comes back.
class ScopedMachineProxy {
 public:
  ScopedMachineProxy(const std::wstring& server, const std::wstring& bypass) {
    saved_ok_ = ::WinHttpGetDefaultProxyConfiguration(&saved_) != FALSE;
    WINHTTP_PROXY_INFO info{};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = const_cast<wchar_t*>(server.c_str());
    info.lpszProxyBypass = const_cast<wchar_t*>(bypass.c_str());
    set_ = ::WinHttpSetDefaultProxyConfiguration(&info) != FALSE;
  }
  ~ScopedMachineProxy() {
    if (saved_ok_) {
      ::WinHttpSetDefaultProxyConfiguration(&saved_);
    } else {
      WINHTTP_PROXY_INFO none{};
      none.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
      ::WinHttpSetDefaultProxyConfiguration(&none);
    }
    if (saved_.lpszProxy != nullptr) ::GlobalFree(saved_.lpszProxy);
    if (saved_.lpszProxyBypass != nullptr) ::GlobalFree(saved_.lpszProxyBypass);
  }
  ScopedMachineProxy(const ScopedMachineProxy&) = delete;
  ScopedMachineProxy& operator=(const ScopedMachineProxy&) = delete;
  bool set() const { return set_; }

 private:
  WINHTTP_PROXY_INFO saved_{};
  bool saved_ok_ = false;
  bool set_ = false;
};

// The service runs as LocalSystem, which has no user's proxy settings: the
// machine's proxy carries its checks. A host no resolver knows is reached
// through the proxy (which answers only that one request: any other check
// that runs meanwhile in this prefix and strays to it fails as it would
// have); a host on the bypass list is reached directly; once the proxy is
// reset the checks go direct again.
TEST_F(HttpProbeTest, MachineProxyCarriesTheChecks) {
  const std::string through = "http://check.invalid/vyr-proxy-check";
  // The absolute URL as the proxy is asked for it, written with the default
  // port or without.
  const auto url = [](const test::HttpRequest& request) {
    std::string target = request.target;
    if (const size_t port = target.find(":80/"); port != std::string::npos) target.erase(port, 3);
    return target;
  };
  test::LoopbackHttpServer proxy([&](const test::HttpRequest& request) {
    test::HttpReply reply;
    reply.status = request.method == "GET" && url(request) == through ? 200 : 502;
    return reply;
  });
  ASSERT_GT(proxy.port(), 0);
  ASSERT_GT(server_.port(), 0);
  // A name that cannot be resolved fails within this bound when direct.
  test::ScopedEnv bound("VYR_HTTP_PROBE_TIMEOUT_S", "10");
  {
    ScopedMachineProxy machine(L"127.0.0.1:" + std::to_wstring(proxy.port()), L"<local>;127.0.0.1");
    ASSERT_TRUE(machine.set());
    EXPECT_TRUE(HttpProbe("check.invalid/vyr-proxy-check", nullptr));
    EXPECT_FALSE(HttpProbe("check.invalid/refused-by-the-proxy", nullptr));
    EXPECT_TRUE(HttpProbe(server_.Address("/ok"), nullptr));
    const std::vector<test::HttpRequest> asked = proxy.Requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(url(asked[0]), through);
    EXPECT_EQ(asked[0].Header("host"), "check.invalid");
    EXPECT_EQ(url(asked[1]), "http://check.invalid/refused-by-the-proxy");
    EXPECT_EQ(RequestsFor("/ok"), 1u);
  }
  EXPECT_FALSE(HttpProbe("check.invalid/vyr-proxy-check", nullptr));
  EXPECT_EQ(proxy.Requests().size(), 2u);
}

}  // namespace
}  // namespace vyr
