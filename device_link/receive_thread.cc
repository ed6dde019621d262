#include "device_link/receive_thread.h"

#include <cstring>

namespace vyr {

void TComRcvThread::Execute() {
  uint8_t buffer[kReplyBufferSize];
  while (!Terminated()) {
    if (!Sleep(pause_ms_)) break;
    const int32_t n = port_.Read(buffer, kReplyBufferSize);
    if (n <= 0) continue;
    // A reply that the consumer has not released yet is never overwritten.
    if (slot_.reply_ready.load(std::memory_order_acquire)) continue;
    std::memcpy(slot_.reply_buffer, buffer, static_cast<size_t>(n));
    slot_.reply_length = n;
    slot_.reply_ready.store(true, std::memory_order_release);
  }
}

}  // namespace vyr
