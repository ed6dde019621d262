// A thread's sign of life for the service manager's keep-alive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vyr {

/// A thread beats at every pass of its loop, saying how long it may now go
/// without beating: the longest its next step can legitimately take (a
/// transaction, a probe with its own bound). Doing nothing is no fault; a
/// thread stuck past its own word is. The clock stands still while the
/// machine sleeps, so a resume does not make every thread look stuck.
class Heartbeat {
 public:
  /// Alive for `allowance_ms` from the start.
  explicit Heartbeat(int64_t allowance_ms) { Beat(allowance_ms); }

  void Beat(int64_t allowance_ms) {
    alive_until_.store(NowMs() + allowance_ms, std::memory_order_relaxed);
  }

  /// True while the last beat's allowance has not run out.
  bool Alive() const { return NowMs() <= alive_until_.load(std::memory_order_relaxed); }

 private:
  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::atomic<int64_t> alive_until_{0};
};

}  // namespace vyr
