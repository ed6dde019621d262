#include "device_link/com_port.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/win/system_error.h"
#include "platform/win/wide_text.h"

namespace vyr {
namespace {

// The line's time-outs: a read ends 50 ms after a byte that no other
// followed, or 100 + 5 * count ms after it began; writes are bounded here.
constexpr DWORD kReadIntervalMs = 50;
constexpr DWORD kReadTotalPerByteMs = 5;
constexpr DWORD kReadTotalConstantMs = 100;
// The sets of time-outs a read runs under, by number (see SetTimeouts).
enum TimeoutsKind : uint8_t { kUnknown, kLine, kWaitForByte, kRestOfBurst };
constexpr COMMTIMEOUTS kTimeouts[] = {
    {},
    // kLine
    {kReadIntervalMs, kReadTotalPerByteMs, kReadTotalConstantMs, 0, 0},
    // kWaitForByte: while waiting for a burst, a read of one byte that ends
    // only when the byte comes, with no time-out that would wake the waiting
    // thread.
    {0, 0, 0, 0, 0},
    // kRestOfBurst: the rest of a burst whose first byte the wait took, the
    // bytes that follow it with no gap longer than the line's interval. (Its
    // total time-out is the interval as well: the rest may be nothing at all,
    // and a one-byte reply must not wait out the time-out of a whole read.)
    {kReadIntervalMs, 0, kReadIntervalMs, 0, 0},
};
constexpr DWORD kWriteBoundMs = 1000;
constexpr DWORD kQueueBytes = 128;

HANDLE Native(OsHandle handle) { return static_cast<HANDLE>(handle); }

PortOpenError KindOfError(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_NAME:
      return PortOpenError::kMissing;
    // A COM port that another program holds answers "access denied".
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return PortOpenError::kBusy;
    default:
      return PortOpenError::kOther;
  }
}

std::string OpenErrorText(const std::string& name, DWORD err) {
  return PortOpenFailureText(name, KindOfError(err), SystemErrorText(err));
}

// Ends an overlapped operation that is still pending and waits until the
// system has let go of its buffer.
void CancelAndSettle(HANDLE port, OVERLAPPED* ov, DWORD* done) {
  ::CancelIoEx(port, ov);
  if (!::GetOverlappedResult(port, ov, done, TRUE)) *done = 0;
}

// The event of the port's overlapped operations of one thread: each
// operation clears it as it starts and sets it when it ends.
HANDLE NewIoEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

void CloseEvent(OsHandle* event) {
  if (*event != kNoOsHandle) ::CloseHandle(Native(*event));
  *event = kNoOsHandle;
}

// Gives the port the read time-outs of `kind` unless it has them (`*set`);
// false when the system refused them.
bool SetTimeouts(HANDLE port, TimeoutsKind kind, uint8_t* set) {
  if (*set == kind) return true;
  COMMTIMEOUTS timeouts = kTimeouts[kind];
  if (!::SetCommTimeouts(port, &timeouts)) {
    *set = kUnknown;
    return false;
  }
  *set = kind;
  return true;
}

// One overlapped read under the time-outs the port has now, on `event`.
// Returns as TComPort::ReadStoppable does; a failure of the line sets *lost.
int32_t ReadOverlapped(HANDLE port, HANDLE event, uint8_t* buffer, int32_t count,
                       const WakeEvent* stop, std::atomic<bool>* lost) {
  if (event == nullptr) return -2;
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD done = 0;
  if (!::ReadFile(port, buffer, static_cast<DWORD>(count), &done, &ov)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      // The line's time-outs end the read; a stop ends it sooner.
      HANDLE waits[2] = {event, stop != nullptr && stop->valid() ? stop->handle() : nullptr};
      const DWORD r = ::WaitForMultipleObjects(waits[1] != nullptr ? 2 : 1, waits, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0) {
        CancelAndSettle(port, &ov, &done);
        return static_cast<int32_t>(done);
      }
      if (::GetOverlappedResult(port, &ov, &done, FALSE)) return static_cast<int32_t>(done);
      err = ::GetLastError();
    }
    // Windows ends a read whose time-out passed with success and the bytes
    // that came; Wine reports it as a failure instead. Either way nothing
    // went wrong with the line.
    if (err == ERROR_SEM_TIMEOUT || err == WAIT_TIMEOUT || err == ERROR_TIMEOUT)
      return static_cast<int32_t>(done);
    lost->store(true, std::memory_order_release);
    return -2;
  }
  return static_cast<int32_t>(done);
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

  // No sharing: a second opener, in any process, is refused while we hold
  // it. Overlapped, so that a read can be ended by a stop at once.
  HANDLE port = ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    why_kind = KindOfError(err);
    return fail(OpenErrorText(name, err));
  }
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  if (!::GetCommState(port, &dcb)) {
    ::CloseHandle(port);
    return fail(NotASerialPortText(name));
  }
  // Only the line's speed and framing change; flow control and the special
  // characters stay as the driver has them, XON and XOFF cleared.
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.XonChar = 0;
  dcb.XoffChar = 0;
  const bool line_set = ::SetCommState(port, &dcb) != 0;
  const DWORD line_err = ::GetLastError();
  timeouts_set_ = kUnknown;
  SetTimeouts(port, kLine, &timeouts_set_);
  ::SetupComm(port, kQueueBytes, kQueueBytes);
  ::PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
  if (!line_set) {
    ::CloseHandle(port);
    return fail("port " + name + " does not take the 8N1 line at " + std::to_string(baud) +
                " baud: " + SystemErrorText(line_err));
  }
  has_first_byte_ = false;
  lost_.store(false, std::memory_order_release);
  // Without an event an operation fails as the line would (see Write and
  // ReadStoppable), and the wait for input reads in passes.
  read_event_ = NewIoEvent();
  write_event_ = NewIoEvent();
  handle_.store(port, std::memory_order_release);
  return true;
}

void TComPort::Close() {
  const OsHandle port = handle_.exchange(kNoOsHandle, std::memory_order_acq_rel);
  if (port != kNoOsHandle) ::CloseHandle(Native(port));
  CloseEvent(&read_event_);
  CloseEvent(&write_event_);
  timeouts_set_ = kUnknown;
  has_first_byte_ = false;
  lost_.store(false, std::memory_order_release);
}

int32_t TComPort::ReadStoppable(uint8_t* buffer, int32_t count, const WakeEvent* stop) {
  const HANDLE port = Native(handle_.load(std::memory_order_acquire));
  if (port == nullptr) return -1;
  if (count <= 0) return 0;
  const HANDLE event = Native(read_event_);
  if (has_first_byte_) {
    // The burst began with the byte that the wait took; the rest comes as
    // the line's interval shapes it. The next read or wait sets the
    // time-outs it needs.
    has_first_byte_ = false;
    buffer[0] = first_byte_;
    const int32_t rest = count > 1 && SetTimeouts(port, kRestOfBurst, &timeouts_set_)
                             ? ReadOverlapped(port, event, buffer + 1, count - 1, stop, &lost_)
                             : 0;
    return 1 + (rest > 0 ? rest : 0);
  }
  SetTimeouts(port, kLine, &timeouts_set_);
  return ReadOverlapped(port, event, buffer, count, stop, &lost_);
}

int32_t TComPort::Write(const uint8_t* buffer, int32_t count) {
  const HANDLE port = Native(handle_.load(std::memory_order_acquire));
  if (port == nullptr) return -1;
  if (count <= 0) return 0;
  const HANDLE event = Native(write_event_);
  if (event == nullptr) return -2;
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD done = 0;
  if (!::WriteFile(port, buffer, static_cast<DWORD>(count), &done, &ov)) {
    if (::GetLastError() != ERROR_IO_PENDING) return Lost();
    if (::WaitForSingleObject(event, kWriteBoundMs) != WAIT_OBJECT_0) {
      CancelAndSettle(port, &ov, &done);
      return -2;  // the line is slow, not gone
    }
    if (!::GetOverlappedResult(port, &ov, &done, FALSE)) return Lost();
  }
  return done == static_cast<DWORD>(count) ? count : -2;
}

// A read of the first byte with no time-out: the waiting thread sleeps in
// the system until the board sends or a stop comes, where reads bounded by
// the line's time-outs would wake it several times a second. (Waiting for
// the comm event EV_RXCHAR does the same on Windows, but Wine serves that
// wait by looking at the line every millisecond.)
bool TComPort::WaitForInput(const WakeEvent& stop) {
  const HANDLE port = Native(handle_.load(std::memory_order_acquire));
  if (port == nullptr || stop.Signalled()) return !stop.Signalled();
  if (has_first_byte_) return true;
  const HANDLE event = Native(read_event_);
  // Without an event of its own or a stop to end it, the wait could not be
  // ended: the port is read in passes then.
  if (event == nullptr || !stop.valid() || !SetTimeouts(port, kWaitForByte, &timeouts_set_))
    return true;
  OVERLAPPED ov{};
  ov.hEvent = event;
  DWORD done = 0;
  bool stopped = false;
  if (!::ReadFile(port, &first_byte_, 1, &done, &ov)) {
    if (::GetLastError() == ERROR_IO_PENDING) {
      HANDLE waits[2] = {event, stop.handle()};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
        if (!::GetOverlappedResult(port, &ov, &done, FALSE)) done = 0;
      } else {
        // The byte may have come meanwhile: it is kept all the same.
        CancelAndSettle(port, &ov, &done);
        stopped = true;
      }
    }
  }
  has_first_byte_ = done == 1;
  // A line that failed says so in the next read.
  return !stopped;
}

}  // namespace vyr
