/*
 * Counts milliseconds since boot, suspended time included, plus an offset for tests. GetTickCount
 * keeps the low 32 bits, so it wraps to 0 every 4294967296 ms, about 49.7 days.
 */
#include "platform/tick.h"

#include <time.h>

#include <atomic>

namespace vyr {
namespace {
std::atomic<uint64_t> tick_offset{0};

uint64_t BootTimeMs() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
}  // namespace

uint64_t MonotonicMs() { return BootTimeMs() + tick_offset.load(std::memory_order_relaxed); }

uint32_t GetTickCount() { return static_cast<uint32_t>(MonotonicMs()); }

void SetTickOffsetForTesting(uint64_t offset_ms) {
  tick_offset.store(offset_ms, std::memory_order_relaxed);
}

}  // namespace vyr
