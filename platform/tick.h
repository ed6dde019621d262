// The system's millisecond tick counter and the unsigned arithmetic that
// keeps schedules correct across its 32-bit wrap (every 49.7 days).
#pragma once

#include <cstdint>

namespace vyr {

/// Milliseconds since the system started, counting on through suspend
/// (Linux: CLOCK_BOOTTIME; Windows: GetTickCount64, in steps of the system
/// timer), truncated to 32 bits, plus the test offset.
uint32_t GetTickCount();

/// The same clock in 64 bits, plus the test offset: a clock that does not
/// wrap while the service runs.
uint64_t MonotonicMs();

/// Shifts both clocks by offset_ms so that tests can run real code with the
/// 32-bit counter just before its wrap. Never used by the programs.
void SetTickOffsetForTesting(uint64_t offset_ms);

/// Milliseconds from `since` to `now`, correct across one wrap.
constexpr uint32_t TickElapsed(uint32_t now, uint32_t since) { return now - since; }

/// True when the tick `due` has been reached at `now`: `due` lies at most
/// 2^31 - 1 ms in the past. Schedules never look further ahead than that.
constexpr bool TickReached(uint32_t now, uint32_t due) {
  return static_cast<int32_t>(now - due) >= 0;
}

/// A schedule on the 32-bit tick: due once `interval` ms have elapsed since
/// it was last set, compared as elapsed time so that it holds across the
/// wrap. Never set, or set with an interval of 0 or less, it is always due.
class Schedule {
 public:
  bool Due(uint32_t now) const {
    return !set_ || interval_ <= 0 || TickElapsed(now, start_) >= static_cast<uint64_t>(interval_);
  }
  /// Milliseconds from `now` until due; 0 when due.
  uint64_t RemainingMs(uint32_t now) const {
    if (Due(now)) return 0;
    return static_cast<uint64_t>(interval_) - TickElapsed(now, start_);
  }
  /// Sets the schedule: next due `interval_ms` after `now`.
  void Next(uint32_t now, int64_t interval_ms) {
    set_ = true;
    start_ = now;
    interval_ = interval_ms;
  }

 private:
  bool set_ = false;
  uint32_t start_ = 0;
  int64_t interval_ = 0;
};

}  // namespace vyr
