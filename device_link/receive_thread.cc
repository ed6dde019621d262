#include "device_link/receive_thread.h"

#include <errno.h>
#include <poll.h>

namespace vyr {

bool TComRcvThread::WaitForInput(int fd) {
  // Without a wake descriptor the stop could not end the wait: fall back to
  // waiting no longer than one pause.
  const int timeout_ms = wake_.valid() ? -1 : static_cast<int>(pause_ms_);
  while (!Terminated()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    const int r = ::poll(p, wake_.valid() ? 2 : 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    // Readable, hung up, failed, or one pause gone by without a wake
    // descriptor: the read tells which, at its own pace.
    return !Terminated();
  }
  return false;
}

void TComRcvThread::Execute() {
  SetCurrentThreadName("vyr_receive");
  uint8_t buffer[kReplyBufferSize];
  while (!Terminated()) {
    const int fd = port_.PollFd();
    if (fd >= 0 && !WaitForInput(fd)) break;
    if (!Sleep(pause_ms_)) break;
    const int32_t n = port_.Read(buffer, kReplyBufferSize);
    if (n <= 0) continue;
    // A reply that the consumer has not released yet is never overwritten.
    if (slot_.reply_ready.load(std::memory_order_acquire)) continue;
    slot_.Deliver(buffer, n);
  }
}

}  // namespace vyr
