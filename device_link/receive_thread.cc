#include "device_link/receive_thread.h"

namespace vyr {

void TComRcvThread::Execute() {
  SetCurrentThreadName("vyr_receive");
  uint8_t buffer[kReplyBufferSize];
  while (!Terminated()) {
    if (!port_.WaitForInput(stop_)) break;
    if (!Sleep(pause_ms_)) break;
    const int32_t n = port_.ReadStoppable(buffer, kReplyBufferSize, &stop_);
    if (n <= 0) continue;
    // A reply that the consumer has not released yet is never overwritten.
    if (slot_.reply_ready.load(std::memory_order_acquire)) continue;
    slot_.Deliver(buffer, n);
  }
}

}  // namespace vyr
