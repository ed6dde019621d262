// Cost of one connectivity probe on loopback, beside the system's own
// tools doing the same work:
//   PingHost("127.0.0.1")   vs  ping -c1 127.0.0.1
//   HttpProbe(local server) vs  curl -s -o /dev/null URL
// and, when set, PingHost($VYR_NETNS_ROUTER) and HttpProbe($VYR_BENCH_HTTP),
// the targets that bench/probe_times.sh gives the Windows build too.
// Usage: probe_bench [runs]   (default 100; ping and curl are skipped when
// they are not installed)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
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

bool RunQuiet(const std::vector<std::string>& argv) {
  vyr::ToolRun run;
  run.argv = argv;
  run.output_limit = 0;
  return vyr::RunTool(run).Succeeded();
}

bool Installed(const char* tool) {
  return RunQuiet({"sh", "-c", std::string("command -v ") + tool});
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? atoi(argv[1]) : 100;
  if (getenv("VYR_HTTP_PROBE") == nullptr)
    setenv("VYR_HTTP_PROBE", VYR_BIN_DIR "/vyr_http_probe", 1);
  vyr::WakeEvent wake;
  Time("PingHost 127.0.0.1", runs, [&] { return vyr::PingHost("127.0.0.1", 1000, &wake); });
  // The targets that bench/probe_times.sh gives both builds alike.
  if (const char* router = getenv("VYR_NETNS_ROUTER"); router != nullptr && *router) {
    Time(std::string("PingHost ") + router + " (namespace)", runs,
         [&] { return vyr::PingHost(router, 1000, &wake); });
  }
  if (Installed("ping"))
    Time("ping -c1 127.0.0.1 (process)", runs, [] {
      return RunQuiet({"ping", "-c1", "-W1", "127.0.0.1"});
    });
  if (const char* shared = getenv("VYR_BENCH_HTTP"); shared != nullptr && *shared) {
    Time(std::string("HttpProbe ") + shared + " (helper process)", runs,
         [&] { return vyr::HttpProbe(shared, &wake); });
  }
  vyr::test::LoopbackHttpServer server([](const vyr::test::HttpRequest&) {
    vyr::test::HttpReply reply;
    reply.body = "ok";
    return reply;
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  const std::string host = url.substr(7);
  Time("HttpProbe (helper process, no root)", runs, [&] { return vyr::HttpProbe(host, &wake); });
  if (Installed("curl"))
    Time("curl -s -o /dev/null (process)", runs, [&] {
      return RunQuiet({"curl", "-s", "-o", "/dev/null", url});
    });
  return 0;
}
