#include "device_link/com_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/tick.h"

namespace vyr {
namespace {

constexpr int kReadIntervalMs = 50;
constexpr int kReadTotalConstantMs = 100;
constexpr int kReadTotalPerByteMs = 5;
constexpr int kWriteBoundMs = 1000;
// Longest single sleep while a hung-up read waits out its time-out.
constexpr int kHangupSliceMs = 100;

bool SpeedOf(int32_t baud, speed_t* speed) {
  switch (baud) {
    case 1200:
      *speed = B1200;
      return true;
    case 2400:
      *speed = B2400;
      return true;
    case 4800:
      *speed = B4800;
      return true;
    case 9600:
      *speed = B9600;
      return true;
    case 19200:
      *speed = B19200;
      return true;
    case 38400:
      *speed = B38400;
      return true;
    case 57600:
      *speed = B57600;
      return true;
    case 115200:
      *speed = B115200;
      return true;
    default:
      return false;
  }
}

void MakeRaw(termios* t, speed_t speed) {
  t->c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                  INPCK | IMAXBEL);
  t->c_oflag &= ~OPOST;
  t->c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t->c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t->c_cflag |= CS8 | CLOCAL | CREAD;
  t->c_cc[VSTART] = 0;
  t->c_cc[VSTOP] = 0;
  // Reads never block in the driver: every wait is a poll with a time-out.
  t->c_cc[VMIN] = 0;
  t->c_cc[VTIME] = 0;
  cfsetispeed(t, speed);
  cfsetospeed(t, speed);
}

// tcsetattr succeeds when any one change took, so the line is read back.
bool IsRaw(const termios& t, speed_t speed) {
  return (t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & (PARENB | CSTOPB | CRTSCTS)) &&
         (t.c_cflag & CLOCAL) && (t.c_cflag & CREAD) &&
         !(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP)) && !(t.c_oflag & OPOST) &&
         !(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) && cfgetispeed(&t) == speed &&
         cfgetospeed(&t) == speed;
}

PortOpenError KindOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
      return PortOpenError::kMissing;
    case EBUSY:
    case EWOULDBLOCK:
      return PortOpenError::kBusy;
    case EACCES:
    case EPERM:
      return PortOpenError::kDenied;
    default:
      return PortOpenError::kOther;
  }
}

// Why the port `name` could not be opened, from the errno of the failed step.
std::string OpenErrorText(const std::string& name, int err) {
  if (err == ENOTTY || err == EISDIR) return NotASerialPortText(name);
  return PortOpenFailureText(name, KindOfErrno(err), std::strerror(err));
}

int RemainingMs(uint64_t deadline) {
  const uint64_t now = MonotonicMs();
  return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

}  // namespace

TComPort::~TComPort() { Close(); }

bool TComPort::OpenAt(int32_t baud, const std::string& path, const std::string& name,
                      std::string* error, PortOpenError* kind) {
  if (kind != nullptr) *kind = PortOpenError::kNone;
  Close();
  PortOpenError why_kind = PortOpenError::kOther;
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    if (kind != nullptr) *kind = why_kind;
    return false;
  };

  speed_t speed;
  if (!SpeedOf(baud, &speed))
    return fail("baud rate " + std::to_string(baud) + " is not supported");

  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why_kind = KindOfErrno(errno);
    return fail(OpenErrorText(name, errno));
  }
  // The lock keeps out every other opener that takes it (both programs do);
  // TIOCEXCL keeps out plain opens by anyone without the admin capability.
  // The terminal settings come first so that a file that is no terminal is
  // named as such, not as busy.
  termios t{};
  std::string why;
  if (tcgetattr(fd, &t) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
    why_kind = KindOfErrno(errno);
    why = OpenErrorText(name, errno);
  } else {
    MakeRaw(&t, speed);
    if (tcsetattr(fd, TCSANOW, &t) != 0 || tcgetattr(fd, &t) != 0) {
      why_kind = KindOfErrno(errno);
      why = OpenErrorText(name, errno);
    } else if (!IsRaw(t, speed)) {
      why = "port " + name + " does not take the raw 8N1 line at " + std::to_string(baud) + " baud";
    }
  }
  if (!why.empty()) {
    ::close(fd);
    return fail(why);
  }
  tcflush(fd, TCIOFLUSH);
  lost_.store(false, std::memory_order_release);
  handle_.store(fd, std::memory_order_release);
  return true;
}

void TComPort::Close() {
  const int fd = handle_.exchange(kNoOsHandle, std::memory_order_acq_rel);
  lost_.store(false, std::memory_order_release);
  if (fd < 0) return;
  ::ioctl(fd, TIOCNXCL);
  ::close(fd);
}

int32_t TComPort::ReadStoppable(uint8_t* buffer, int32_t count, const WakeEvent* stop) {
  const int fd = handle_.load(std::memory_order_acquire);
  if (fd < 0) return -1;
  if (count <= 0) return 0;
  const int stop_fd = stop != nullptr ? stop->handle() : -1;

  const uint64_t deadline =
      MonotonicMs() + kReadTotalConstantMs + static_cast<uint64_t>(kReadTotalPerByteMs) * count;
  int32_t got = 0;
  bool hung_up = false;
  while (got < count) {
    int wait_ms = RemainingMs(deadline);
    if (got > 0) wait_ms = std::min(wait_ms, kReadIntervalMs);
    if (wait_ms <= 0) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    pollfd& p = fds[0];
    const int r = ::poll(fds, 2, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      hung_up = true;
      break;
    }
    if (r == 0) break;  // time-out: the whole read, or the gap after a byte
    if (fds[1].revents & POLLIN) return got;
    if (p.revents & POLLIN) {
      const ssize_t n = ::read(fd, buffer + got, static_cast<size_t>(count - got));
      if (n > 0) {
        got += static_cast<int32_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      hung_up = true;  // EOF or EIO: the line is gone
      break;
    }
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
      hung_up = true;
      break;
    }
  }
  if (!hung_up) return got;
  lost_.store(true, std::memory_order_release);
  if (got > 0) return got;

  // A hung-up line reports at once on every call; waiting out the time-out
  // keeps the caller's reading loop at its normal, slow pace.
  for (int left = RemainingMs(deadline); left > 0; left = RemainingMs(deadline)) {
    if (stop != nullptr && stop->valid()) {
      if (stop->Wait(left)) break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kHangupSliceMs)));
    }
  }
  return -2;
}

bool TComPort::WaitForInput(const WakeEvent& stop) {
  const int fd = handle_.load(std::memory_order_acquire);
  if (fd < 0) return !stop.Signalled();
  // Without a stop event the wait could not be ended: look no longer than
  // one short pass then.
  const int timeout_ms = stop.valid() ? -1 : kReadIntervalMs;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.handle(), POLLIN, 0}};
    const int r = ::poll(fds, 2, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    // Readable, hung up, failed, or a pass without a stop event: the read
    // tells which, at its own pace.
    return !(fds[1].revents & POLLIN);
  }
}

int32_t TComPort::Write(const uint8_t* buffer, int32_t count) {
  const int fd = handle_.load(std::memory_order_acquire);
  if (fd < 0) return -1;
  const uint64_t deadline = MonotonicMs() + kWriteBoundMs;
  int32_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, buffer + done, static_cast<size_t>(count - done));
    if (n > 0) {
      done += static_cast<int32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Lost();
    const int wait_ms = RemainingMs(deadline);
    if (wait_ms <= 0) return -2;  // the line is slow, not gone
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) return Lost();
    if (r > 0 && !(p.revents & POLLOUT)) return Lost();
  }
  return done;
}

}  // namespace vyr
