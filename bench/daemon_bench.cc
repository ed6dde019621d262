// Footprint and stop times of the real vyr_ls:
//   - resident memory of the idle daemon, and SIGTERM to exit while the
//     supervisor waits after start;
//   - CPU time and resident memory over a run with the board simulator
//     connected (life message every second);
//   - resident memory with ICMP and HTTP check addresses probed every second;
//   - SIGTERM to exit while an HTTP probe waits on a server that accepts and
//     never answers.
// Usage: daemon_bench [seconds_with_board]   (default 60)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/proc_stats.h"
#include "tests/support/http_server.h"
#include "tests/support/linux/processes.h"

using namespace vyr::test;
using vyr::bench::CpuSeconds;

namespace {

// Measures a real daemon process from outside, through its log, its /proc entries and the time it
// takes to exit on SIGTERM. Each scenario writes its own settings into a fresh temporary
// directory, starts the daemon there and waits for a log line or a connection that marks the state
// of interest. Memory and CPU figures are read while the process still lives, and the stop comes
// last. The scenarios run one after another and share no state.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // Matching the colon too keeps a field from matching a longer name that starts the same way.
  // atol skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120; an absent field
  // or process gives -1.
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return atol(line.c_str() + field.size() + 1);
  return -1;
}

// One daemon with its private directory. The directory is declared first because the log path is
// built from it, and because members are destroyed in reverse order, so the daemon object goes
// before the directory.
struct Run {
  TempDir dir;
  Child daemon;
  std::string log = dir / "vyr_log.txt";
  bool Start(const std::string& settings) {
    mkdir((dir / "ports").c_str(), 0755);
    // The log path is appended as a line of its own, so the settings passed in must end with a
    // newline.
    WriteFile(dir / "settings.toml", settings + "log_file_path = \"" + log + "\"\n");
    return daemon.Start({kVyrLs}, {{"VYR_LUMO_SETTINGS", dir / "settings.toml"},
                                   {"VYR_LUMO_PORTS", dir / "ports"},
                                   {"VYR_LUMO_RUNTIME_DIR", dir.path()}});
  }
  // Rereads the whole log on each poll and succeeds once at least count lines contain the text, so
  // lines written before the call count too.
  bool LogHas(const std::string& text, int count, int timeout_ms) {
    return WaitUntil([&] { return CountContaining(ReadLines(log), text) >= count; },
                     milliseconds(timeout_ms));
  }
  // The clock starts before the signal is sent, so the figure covers its delivery, the daemon's
  // own shutdown and the wait noticing the exit. The wait is given 20 s at most.
  double StopMs() {
    auto start = Clock::now();
    daemon.Signal(SIGTERM);
    daemon.Wait(milliseconds(20000));
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
};

void IdleAndStop() {
  std::vector<double> stops;
  long rss = 0;
  for (int i = 0; i < 10; ++i) {
    Run r;
    r.Start("check_addr_count = 0\n");
    r.LogHas("Wait 10 min after start", 1, 5000);
    std::this_thread::sleep_for(milliseconds(300));
    // Keeps the largest of the ten readings. It has to come before the stop, since the /proc entry
    // goes away with the process.
    rss = std::max(rss, StatusKb(r.daemon.pid(), "VmRSS"));
    stops.push_back(r.StopMs());
  }
  std::sort(stops.begin(), stops.end());
  std::printf("idle daemon (in its wait after start): RSS %ld kB\n", rss);
  std::printf("SIGTERM -> exit during the wait: median %.1f ms, worst %.1f ms (n=10)\n",
              stops[stops.size() / 2], stops.back());
}

void WithBoard(int seconds) {
  Run r;
  Child board;
  board.Start({kSim, "--port-dir", r.dir / "ports", "--name", "COM3"});
  board.WaitForLine("alias ", milliseconds(5000));
  r.Start("vyr_com_port = \"COM3\"\nlife_beakon_period_ms = 1000\ncheck_addr_count = 0\n");
  r.LogHas("VYR timer init ok", 1, 15000);
  // The baseline is taken only after the timer is set up, which leaves the cost of starting out of
  // the CPU figure. For example, 0.12 s used over 60 s prints as 0.200%.
  double cpu0 = CpuSeconds(r.daemon.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = CpuSeconds(r.daemon.pid()) - cpu0;
  std::printf(
      "with the board, %d s, life message every 1 s: CPU %.2f s (%.3f%%), RSS %ld kB, "
      "peak %ld kB, %d life messages\n",
      seconds, cpu, 100.0 * cpu / seconds, StatusKb(r.daemon.pid(), "VmRSS"),
      StatusKb(r.daemon.pid(), "VmHWM"), CountContaining(ReadLines(r.log), "Life message send ok"));
  double stop = r.StopMs();
  std::printf("SIGTERM -> exit with the board (timer stop included): %.1f ms\n", stop);
}

void WithChecks() {
  // Every other path is answered 200 "ok".
  vyr::test::LoopbackHttpServer server([](const vyr::test::HttpRequest& request) {
    vyr::test::HttpReply reply;
    if (request.path().starts_with("/missing"))
      reply.status = 404;
    else
      reply.body = "ok";
    return reply;
  });
  // Declared after the server, so the daemon object is destroyed first and the server is there for
  // as long as it probes.
  Run r;
  // The HTTP entry fails (404) so that every cycle runs both probes.
  r.Start(
      "wait_time_after_start_s = 1\ncheck_ok_period_s = 1\ncheck_addr_count = 2\n"
      "check_addr_0 = \"HTTP - 127.0.0.1:" +
      std::to_string(server.port()) +
      "/missing\"\n"
      "check_addr_1 = \"ICMP - 127.0.0.1\"\n");
  r.LogHas("ping ok", 10, 30000);
  std::printf(
      "with ICMP and HTTP check addresses, 10 cycles: RSS %ld kB, peak %ld kB, "
      "%zu HTTP requests served\n",
      StatusKb(r.daemon.pid(), "VmRSS"), StatusKb(r.daemon.pid(), "VmHWM"),
      server.Requests().size());
  r.StopMs();
}

void StopDuringSilentProbe() {
  vyr::test::SilentListener silent;
  std::vector<double> stops;
  for (int i = 0; i < 5; ++i) {
    Run r;
    r.Start(
        "wait_time_after_start_s = 1\ncheck_addr_count = 1\n"
        "check_addr_0 = \"HTTP - 127.0.0.1:" +
        std::to_string(silent.port()) + "/\"\n");
    // A connection taken here shows that the daemon's probe has reached the server, so the signal
    // sent shortly after falls into its wait for a reply. Without one there is nothing to measure,
    // and the scenario ends without figures.
    if (!silent.Accept(10000)) {
      std::printf("the probe never reached the silent server\n");
      return;
    }
    std::this_thread::sleep_for(milliseconds(200));
    stops.push_back(r.StopMs());
  }
  std::sort(stops.begin(), stops.end());
  std::printf(
      "SIGTERM -> exit while an HTTP probe waits on a silent server: median %.1f ms, "
      "worst %.1f ms (n=5)\n",
      stops[stops.size() / 2], stops.back());
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 60;
  IdleAndStop();
  WithChecks();
  StopDuringSilentProbe();
  WithBoard(seconds);
  return 0;
}
