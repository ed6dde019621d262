// Cost of one connectivity probe on Windows (run under Wine here), on the
// same targets as the Linux build's probe_bench:
//   PingHost("127.0.0.1"), PingHost($VYR_NETNS_ROUTER) when set,
//   HttpProbe($VYR_BENCH_HTTP) when set (host[:port][/path], as in a check
//   address).
// Usage: probe_bench.exe [runs]   (default 100); bench/probe_times.sh runs
// both builds against one set of targets.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/wake_event.h"
#include "service/monitoring/http_probe.h"
#include "service/monitoring/ping.h"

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
  return 0;
}
