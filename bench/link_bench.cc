// Timing of the device link over a real pty, with this program playing the
// board from the master side:
//   1. round trip of a command to its accepted acknowledgement (the
//      service's receive thread and transaction polling included);
//   2. the service's device control thread: spread of the life-message
//      period, and the delay from a reset request raised into the idle
//      thread (as the monitor raises it) to its frame on the wire.
// Usage: link_bench [round_trips] [life_messages] [requests]
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device_link/com_port.h"
#include "device_link/protocol.h"
#include "device_link/receive_thread.h"
#include "service/control_thread.h"
#include "service/service.h"
#include "settings/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The board: answers identification with a Lumo text and everything else
// with 'Z', and notes when each command's frame arrived.
class Board {
 public:
  Board() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master_);
    unlockpt(master_);
    char name[128];
    ptsname_r(master_, name, sizeof name);
    slave_ = name;
    thread_ = std::thread([this] { Run(); });
  }
  ~Board() {
    stop_ = true;
    thread_.join();
    close(master_);
  }
  const std::string& slave() const { return slave_; }

  std::vector<Clock::time_point> Arrivals(uint8_t code) {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> out;
    for (const auto& [c, t] : arrivals_)
      if (c == code) out.push_back(t);
    return out;
  }

 private:
  void Run() {
    std::vector<uint8_t> pending;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      uint8_t buf[64];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      auto now = Clock::now();
      pending.insert(pending.end(), buf, buf + n);
      while (pending.size() >= 4) {
        if (pending[0] != 'V' || pending[1] != 'Y' || pending[2] != 'R') {
          pending.erase(pending.begin());
          continue;
        }
        uint8_t code = pending[3];
        pending.erase(pending.begin(), pending.begin() + 4);
        {
          std::lock_guard lock(mutex_);
          arrivals_.emplace_back(code, now);
        }
        static const char kIdent[] = "VYR Lumo v2.3.1";
        if (code == 0x01)
          (void)!write(master_, kIdent, sizeof kIdent - 1);
        else
          (void)!write(master_, "Z", 1);
      }
    }
  }

  int master_ = -1;
  std::string slave_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<uint8_t, Clock::time_point>> arrivals_;
};

void Report(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%-42s no samples\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  std::printf("%-42s n=%zu min=%.1f median=%.1f p95=%.1f worst=%.1f mean=%.1f ms\n", what, v.size(),
              v.front(), v[v.size() / 2], v[v.size() * 95 / 100], v.back(),
              sum / static_cast<double>(v.size()));
}

void RoundTrips(int count) {
  Board board;
  vyr::TComPort port;
  if (!port.OpenDevice(9600, board.slave())) {
    std::fprintf(stderr, "cannot open %s\n", board.slave().c_str());
    return;
  }
  vyr::ReplySlot slot;
  vyr::TComRcvThread reader(port, slot, vyr::kServiceReceivePauseMs);
  reader.Start();
  vyr::Link link(port, slot, vyr::kServiceLink);
  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    if (link.SendCommand(vyr::CMD_TIMER_RESET))
      times.push_back(Ms(Clock::now() - start));
    else
      ++failed;
  }
  reader.Terminate();
  reader.WaitFor(2000);
  Report("command -> accepted ack (service timings)", times);
  if (failed) std::printf("  %d commands unacknowledged\n", failed);
}

void ControlThread(int life_messages, int requests) {
  Board board;
  namespace fs = std::filesystem;
  fs::path ports = fs::temp_directory_path() / ("vyr_bench_ports_" + std::to_string(getpid()));
  fs::create_directories(ports);
  fs::create_symlink(board.slave(), ports / "COM3");
  setenv("VYR_LUMO_PORTS", ports.c_str(), 1);

  const int period = 1000;
  vyr::TParamRec settings;
  settings.vyr_com_port = "COM3";
  settings.life_beakon_period_ms = period;
  const vyr::DaemonTimings timings;
  vyr::BoardSession session(vyr::kServiceLink, vyr::kServiceReceivePauseMs);
  auto control = std::make_unique<vyr::TVYRControlThread>(settings, session, timings);
  control->Start();

  auto wait_for = [&](uint8_t code, size_t count, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (board.Arrivals(code).size() < count && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return board.Arrivals(code).size() >= count;
  };

  if (wait_for(0x05, static_cast<size_t>(life_messages) + 1,
               (life_messages + 5) * (period + 200))) {
    auto t = board.Arrivals(0x05);
    std::vector<double> deviation;
    for (size_t i = 1; i < t.size(); ++i) deviation.push_back(Ms(t[i] - t[i - 1]) - period);
    Report("life message interval - period (1000 ms)", deviation);
  }

  std::mt19937 rng(1);
  std::vector<double> delays, idle_delays;
  for (int i = 0; i < requests; ++i) {
    // Raised at a random moment once the previous command's transaction is
    // over (it takes well under 400 ms), as the monitor raises it into an
    // idle thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(400 + rng() % 300));
    size_t before = board.Arrivals(0x02).size();
    auto start = Clock::now();
    control->RequestModemReset();
    if (!wait_for(0x02, before + 1, 5000)) break;
    const auto frame = board.Arrivals(0x02).back();
    delays.push_back(Ms(frame - start));
    // A request raised during a life message's transaction (up to about
    // 200 ms with this board) waits for its end, as it must.
    bool overlapped = false;
    for (auto life : board.Arrivals(0x05))
      if (life > start - std::chrono::milliseconds(200) && life < frame) overlapped = true;
    if (!overlapped) idle_delays.push_back(Ms(frame - start));
  }
  Report("request flag -> frame on the wire", delays);
  Report("  the same, no life message in progress", idle_delays);

  control->Terminate();
  control->WaitFor(10000);
  control.reset();
  session.Close();
  fs::remove_all(ports);
}

}  // namespace

int main(int argc, char** argv) {
  int round_trips = argc > 1 ? atoi(argv[1]) : 200;
  int life_messages = argc > 2 ? atoi(argv[2]) : 30;
  int requests = argc > 3 ? atoi(argv[3]) : 30;
  RoundTrips(round_trips);
  ControlThread(life_messages, requests);
  return 0;
}
