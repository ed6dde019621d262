#include "platform/wake_event.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vyr {

WakeEvent::WakeEvent() : handle_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (handle_ < 0) handle_ = kNoOsHandle;
}

WakeEvent::~WakeEvent() {
  if (valid()) close(handle_);
}

void WakeEvent::Signal() const {
  if (!valid()) return;
  uint64_t one = 1;
  // A full counter (EAGAIN) is still readable, so a failed write changes nothing.
  ssize_t n = write(handle_, &one, sizeof(one));
  (void)n;
}

void WakeEvent::Clear() const {
  if (!valid()) return;
  uint64_t value;
  ssize_t n = read(handle_, &value, sizeof(value));
  (void)n;
}

bool WakeEvent::Signalled() const { return Wait(0); }

bool WakeEvent::Wait(int32_t timeout_ms) const {
  pollfd p{handle_, POLLIN, 0};
  for (;;) {
    // poll() waits out the time also without a descriptor to watch (-1).
    const int r = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & POLLIN) != 0;
  }
}

}  // namespace vyr
