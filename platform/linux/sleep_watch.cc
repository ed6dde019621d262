// The PC's sleep from logind: a delay inhibitor lock held while the PC is
// awake, and its PrepareForSleep signal. logind holds the sleep back until
// every delay lock is released (for InhibitDelayMaxSec at most, 5 s by
// default), so the handler's Suspend() runs while the PC is still awake.
#include "platform/sleep_watch.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/linux/system_bus.h"
#include "platform/thread.h"
#include "platform/wake_event.h"

namespace vyr {

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// Each call to logind: never longer than the sleep it may hold back.
constexpr uint64_t kCallTimeoutUs = 2'000'000;

uint64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

}  // namespace

struct SleepWatch::State : Thread {
  explicit State(SleepHandler& h) : handler(h) {}
  ~State() override { ReleaseLock(); }

  // Connects, asks for PrepareForSleep and takes the first lock.
  bool Connect(std::string* why) {
    SystemBus::Options options;
    options.call_timeout_us = kCallTimeoutUs;
    bus = std::make_unique<SystemBus>(options);
    if (!bus->error().empty()) {
      *why = bus->error();
      return false;
    }
    // Until the bus has greeted the connection a call is not bounded by its
    // time-out: a bus that hangs would hold up the daemon's start.
    bool expired = false;
    if (!bus->WaitReady(
            std::chrono::steady_clock::now() + std::chrono::microseconds(kCallTimeoutUs),
            &expired)) {
      *why = expired ? "the system bus did not answer" : "the system bus failed";
      return false;
    }
    const std::string match = std::string("type='signal',path='") + kLoginPath + "',interface='" +
                              kManager + "',member='PrepareForSleep'";
    if (!bus->AddMatch(
            match,
            [this](BusMessage& m) {
              bool going = false;
              if (m.ReadBool(&going)) pending.push_back(going);
            },
            why))
      return false;
    return TakeLock(why);
  }

  bool TakeLock(std::string* why) {
    ReleaseLock();
    BusMessage reply;
    if (!bus->Call(kLogin, kLoginPath, kManager, "Inhibit",
                   {"sleep", "VYR Lumo watchdog service",
                    "Stops the watchdog board's timer before the PC sleeps", "delay"},
                   0, &reply, why)) {
      *why = "logind refused the sleep lock: " + *why;
      return false;
    }
    lock_fd = reply.TakeFd();
    if (lock_fd < 0) *why = "logind gave no sleep lock";
    return lock_fd >= 0;
  }

  void ReleaseLock() {
    if (lock_fd >= 0) ::close(lock_fd);
    lock_fd = -1;
  }

  void OnTerminate() override { stop.Signal(); }

  void Execute() override {
    SetCurrentThreadName("vyr_sleep");
    std::string error;
    while (!Terminated()) {
      bool more = false;
      if (!bus->Process(&more, &error)) break;
      // Each signal in the order sent: a sleep that failed at once brings
      // its wake-up right behind it.
      std::vector<bool> signals;
      signals.swap(pending);
      for (bool going : signals) {
        if (going) {
          handler.Suspend();
          ReleaseLock();
        } else {
          handler.Resume();
          // Without the lock the next sleep does not wait for the handler.
          std::string why;
          if (!TakeLock(&why)) handler.WatchLost(why);
        }
      }
      if (more) continue;
      int fd = -1;
      short events = 0;
      uint64_t due_us = UINT64_MAX;
      if (!bus->WaitSpec(&fd, &events, &due_us)) {
        error = "the system bus failed";
        break;
      }
      int timeout_ms = -1;
      if (due_us != UINT64_MAX) {
        const uint64_t now = MonotonicUs();
        timeout_ms = due_us <= now ? 0
                                   : static_cast<int>(std::min<uint64_t>(
                                         (due_us - now + 999) / 1000, 24 * 3600 * 1000));
      }
      pollfd fds[2] = {{fd, events, 0}, {stop.handle(), POLLIN, 0}};
      ::poll(fds, 2, timeout_ms);
    }
    if (!Terminated()) handler.WatchLost(error);
  }

  SleepHandler& handler;
  std::unique_ptr<SystemBus> bus;
  int lock_fd = -1;
  WakeEvent stop;
  // Filled from within Process(), on this thread.
  std::vector<bool> pending;
};

SleepWatch::SleepWatch() = default;

SleepWatch::~SleepWatch() { Stop(); }

bool SleepWatch::Start(SleepHandler& handler, std::string* why) {
  Stop();
  auto state = std::make_unique<State>(handler);
  if (!state->stop.valid()) {
    *why = "cannot make an event";
    return false;
  }
  if (!state->Connect(why)) return false;
  if (!state->Start()) {
    *why = "cannot start a thread";
    return false;
  }
  state_ = std::move(state);
  return true;
}

void SleepWatch::Stop() {
  if (!state_) return;
  state_->Terminate();
  // A Suspend() in progress ends within the system's own bound for it.
  state_->WaitFor(UINT32_MAX);
  state_.reset();
}

}  // namespace vyr
