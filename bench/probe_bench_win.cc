// Cost of one connectivity probe on Windows (run under Wine here), on the
// same targets as the Linux build's probe_bench:
//   PingHost("127.0.0.1"), PingHost($VYR_NETNS_ROUTER) when set,
//   HttpProbe($VYR_BENCH_HTTP) when set (host[:port][/path], as in a check
//   address);
// and how soon each probe returns after its wake event is signalled while it
// waits: on $VYR_NETNS_SILENT (a host that never answers) and on a loopback
// server of its own that takes the connection and never answers.
// Usage: probe_bench.exe [runs]   (default 100); bench/probe_times.sh runs
// both builds against one set of targets.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/wake_event.h"
#include "service/monitoring/http_probe.h"
#include "service/monitoring/ping.h"
#include "tests/support/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Mean wall time of `runs` calls in ms; also counts the calls that failed.
void Time(const std::string& what, int runs, const std::function<bool()>& call) {
  int failed = 0;
  auto start = Clock::now();
  for (int i = 0; i < runs; ++i) failed += !call();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / runs;
  std::printf("%-44s %9.3f ms per probe (%d runs, %d failed)\n", what.c_str(), ms, runs, failed);
}

// The time from signalling the wake event, 300 ms into `probe`, to the
// probe's return: the median and the largest of `runs` runs, in ms. After
// each run `settle` lets the given-up request run out: under Wine a program
// that ends with three or more echo requests in flight leaves the prefix's
// ICMP service hung.
void WakeLatency(const std::string& what, int runs,
                 const std::function<bool(const vyr::WakeEvent*)>& probe,
                 const std::function<void()>& settle) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    vyr::WakeEvent wake;
    Clock::time_point signalled;
    std::thread waker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      signalled = Clock::now();
      wake.Signal();
    });
    probe(&wake);
    const auto returned = Clock::now();
    waker.join();
    ms.push_back(std::chrono::duration<double, std::milli>(returned - signalled).count());
    settle();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s %9.3f ms median, %.3f ms at most (%d runs)\n", what.c_str(), ms[ms.size() / 2],
              ms.back(), runs);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  vyr::WakeEvent wake;
  Time("PingHost 127.0.0.1", runs, [&] { return vyr::PingHost("127.0.0.1", 1000, &wake); });
  if (const char* router = std::getenv("VYR_NETNS_ROUTER"); router != nullptr && *router) {
    Time(std::string("PingHost ") + router + " (namespace)", runs,
         [&] { return vyr::PingHost(router, 1000, &wake); });
  }
  if (const char* host = std::getenv("VYR_BENCH_HTTP"); host != nullptr && *host) {
    Time(std::string("HttpProbe ") + host + " (WinINet)", runs,
         [&] { return vyr::HttpProbe(host, &wake); });
  } else {
    std::printf("HttpProbe skipped: VYR_BENCH_HTTP names no server\n");
  }
  const int wake_runs = std::max(1, runs / 10);
  if (const char* silent = std::getenv("VYR_NETNS_SILENT"); silent != nullptr && *silent) {
    // A silent probe of 1.5 s outlasts the given-up one of 1 s.
    WakeLatency(
        std::string("PingHost ") + silent + " (silent), wake", wake_runs,
        [&](const vyr::WakeEvent* w) { return vyr::PingHost(silent, 1000, w); },
        [&] { vyr::PingHost(silent, 1500, nullptr); });
  }
  vyr::test::SilentListener listener;
  if (listener.port() > 0) {
    // The library ends a given-up request by the probe's bound, here 1 s.
    _putenv_s("VYR_HTTP_PROBE_TIMEOUT_S", "1");
    const std::string host = "127.0.0.1:" + std::to_string(listener.port()) + "/";
    WakeLatency(
        "HttpProbe (silent server), wake", wake_runs,
        [&](const vyr::WakeEvent* w) { return vyr::HttpProbe(host, w); },
        [&] { vyr::HttpProbe(host, nullptr); });
  }
  return 0;
}
