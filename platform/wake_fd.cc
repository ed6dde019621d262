#include "platform/wake_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vyr {

WakeFd::WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
  if (fd_ >= 0) close(fd_);
}

void WakeFd::Signal() const {
  if (fd_ < 0) return;
  uint64_t one = 1;
  // A full counter (EAGAIN) is still readable, so a failed write changes nothing.
  ssize_t n = write(fd_, &one, sizeof(one));
  (void)n;
}

void WakeFd::Clear() const {
  if (fd_ < 0) return;
  uint64_t value;
  ssize_t n = read(fd_, &value, sizeof(value));
  (void)n;
}

bool WakeFd::Signalled() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace vyr
