// Wake-ups of the idle vyr_ls: the real daemon with the board simulator on a
// pty, the default settings but for one ICMP check of 127.0.0.1 every 60 s
// and a short wait after start, and systemd's keep-alive asked every 60 s on
// a notification socket of the bench's own. Over the window it reports, for
// all threads together and per thread, the context switches (voluntary and
// not: each one is a wake-up of a thread) from /proc/PID/task/*/status, and
// the CPU time of the process, the size of its status file, then the time a
// stop takes from there.
// Usage: idle_bench [seconds]   (default 60)
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "bench/proc_stats.h"
#include "tests/support/linux/processes.h"

using namespace vyr::test;
using vyr::bench::CpuSeconds;

namespace {

struct TaskCounts {
  std::string name;
  long switches = 0;
};

// Voluntary plus nonvoluntary context switches of every thread, by thread id.
std::map<int, TaskCounts> Switches(pid_t pid) {
  std::map<int, TaskCounts> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/status");
    TaskCounts c;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Name:", 0) == 0) c.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        c.switches += atol(line.c_str() + line.find(':') + 1);
    }
    out[atoi(e->d_name)] = c;
  }
  closedir(d);
  return out;
}

// systemd's side of the notifications: takes and counts the keep-alives.
class KeepAliveCounter {
 public:
  explicit KeepAliveCounter(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[512];
      while (!stop_) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0 &&
            std::string(buf, static_cast<size_t>(n)).find("WATCHDOG=1") != std::string::npos)
          ++keepalives_;
      }
    });
  }
  ~KeepAliveCounter() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int keepalives() const { return keepalives_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> keepalives_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 60;
  TempDir dir;
  mkdir((dir / "ports").c_str(), 0755);
  const std::string log = dir / "vyr_log.txt";
  KeepAliveCounter notify(dir / "notify.sock");

  Child board;
  if (!board.Start({kSim, "--port-dir", dir / "ports", "--name", "COM3"}) ||
      board.WaitForLine("alias ", milliseconds(5000)) < 0) {
    std::fprintf(stderr, "the simulator did not start\n");
    return 1;
  }
  WriteFile(dir / "settings.toml", "log_file_path = \"" + log +
                                       "\"\n"
                                       "vyr_com_port = \"COM3\"\n"
                                       "wait_time_after_start_s = 1\n"
                                       "check_ok_period_s = 60\n"
                                       "check_addr_count = 1\n"
                                       "check_addr_0 = \"ICMP - 127.0.0.1\"\n");
  Child daemon;
  if (!daemon.Start({kVyrLs}, {{"VYR_LUMO_SETTINGS", dir / "settings.toml"},
                               {"VYR_LUMO_PORTS", dir / "ports"},
                               {"VYR_LUMO_RUNTIME_DIR", dir.path()},
                               {"VYR_LUMO_STATE_DIR", dir.path()},
                               {"NOTIFY_SOCKET", dir / "notify.sock"},
                               {"WATCHDOG_USEC", "60000000"}})) {
    std::fprintf(stderr, "vyr_ls did not start\n");
    return 1;
  }
  auto log_has = [&](const std::string& text, int count, int timeout_ms) {
    return WaitUntil([&] { return CountContaining(ReadLines(log), text) >= count; },
                     milliseconds(timeout_ms));
  };
  if (!log_has("VYR timer init ok", 1, 15000) || !log_has("ping ok", 1, 15000)) {
    std::fprintf(stderr, "vyr_ls did not reach its idle state; log:\n%s\n",
                 vyr::ReadFile(log).value_or("").c_str());
    return 1;
  }
  // Let the start settle: the first check and its log line are behind us.
  std::this_thread::sleep_for(milliseconds(1000));

  const pid_t pid = daemon.pid();
  const auto before = Switches(pid);
  const double cpu0 = CpuSeconds(pid);
  const int life0 = CountContaining(ReadLines(log), "Life message send ok");
  const int ping0 = CountContaining(ReadLines(log), "ping ok");
  const int keep0 = notify.keepalives();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = Switches(pid);
  const double cpu = CpuSeconds(pid) - cpu0;
  const auto lines = ReadLines(log);

  long total = 0;
  std::printf("per thread (tid name: wake-ups in the window):\n");
  for (const auto& [tid, c] : after) {
    auto it = before.find(tid);
    const long d = c.switches - (it == before.end() ? 0 : it->second.switches);
    total += d;
    std::printf("  %d %s: %ld\n", tid, c.name.c_str(), d);
  }
  for (const auto& [tid, c] : before)
    if (!after.count(tid)) std::printf("  %d %s: ended during the window\n", tid, c.name.c_str());
  std::printf(
      "idle vyr_ls, %d s (board connected, life message every 60 s, ICMP check every 60 s, "
      "keep-alive asked every 60 s): %ld wake-ups = %.2f wake-ups/s over all threads; "
      "CPU %.3f s (%.4f%%); in the window %d life messages, %d checks, %d keep-alives\n",
      seconds, total, static_cast<double>(total) / seconds, cpu, 100.0 * cpu / seconds,
      CountContaining(lines, "Life message send ok") - life0,
      CountContaining(lines, "ping ok") - ping0, notify.keepalives() - keep0);

  struct stat status_file {};
  if (stat((dir / "status.json").c_str(), &status_file) == 0)
    std::printf("status file: %lld bytes\n", static_cast<long long>(status_file.st_size));

  // The stop from this idle state: every thread in its wait, the board's
  // timer stop included.
  const auto stop = Clock::now();
  daemon.Signal(SIGTERM);
  daemon.Wait(milliseconds(15000));
  std::printf("SIGTERM -> exit from the idle state (timer stop included): %.1f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - stop).count());
  return 0;
}
