#include "platform/tick.h"

#include <windows.h>

#include <atomic>

namespace vyr {
namespace {
std::atomic<uint64_t> tick_offset{0};
}  // namespace

// GetTickCount64 counts from the system's start, also through sleep, in
// steps of the system timer (about 16 ms).
uint64_t MonotonicMs() { return ::GetTickCount64() + tick_offset.load(std::memory_order_relaxed); }

uint32_t GetTickCount() { return static_cast<uint32_t>(MonotonicMs()); }

void SetTickOffsetForTesting(uint64_t offset_ms) {
  tick_offset.store(offset_ms, std::memory_order_relaxed);
}

}  // namespace vyr
