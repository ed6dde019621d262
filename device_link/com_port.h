// One serial port opened for exclusive use with the line settings that the
// watchdog board needs: 9600 baud, 8 data bits, no parity, one stop bit, raw.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "device_link/byte_port.h"
#include "device_link/port_list.h"

namespace vyr {

/// Why an Open failed, for callers that act on the cause.
enum class PortOpenError {
  kNone,
  kMissing,  // no such port or device
  kBusy,     // another opener holds the port
  kDenied,   // no permission to open it
  kOther,    // bad speed, not a serial line, or the driver refused the settings
};

/// Short English text of a PortOpenError ("busy", "missing", ...).
const char* PortOpenErrorText(PortOpenError error);

/// Why the port `name` could not be opened, in words for the user, for a
/// cause of kind `kind`: "port COM3 does not exist", "port COM3 is busy (held
/// by another program)", "no permission to open port COM3"; for any other
/// kind "cannot open port COM3: " and the system's `reason`.
std::string PortOpenFailureText(const std::string& name, PortOpenError kind,
                                const std::string& reason);

/// The words for a port `name` that opened but is no serial port.
std::string NotASerialPortText(const std::string& name);

/// A serial port. One thread may Read while another Writes; Open and Close
/// belong to the owning thread, which stops the reading thread first.
class TComPort : public BytePort {
 public:
  TComPort() = default;
  TComPort(const TComPort&) = delete;
  TComPort& operator=(const TComPort&) = delete;

  /// Closes the port if it is open.
  ~TComPort() override;

  /// Opens the port named `name` (COM3, ttyUSB0) at its device
  /// (PortDevicePath in port_list.h) for exclusive use (a second opener, in
  /// this process or another, fails), sets the raw 8N1 line at `baud`,
  /// checks the settings by reading them back, and discards bytes queued
  /// from before. An open object is closed first. False leaves the object
  /// closed and, when `error` is given, says why in words for the user,
  /// naming the port: "port COM3 does not exist", "port COM3 is busy (held by
  /// another program)", "port COM3 is not a serial port", "no permission to
  /// open port COM3", or another reason.
  bool Open(int32_t baud, const std::string& name, std::string* error = nullptr,
            PortOpenError* kind = nullptr) {
    return OpenAt(baud, PortDevicePath(name), name, error, kind);
  }

  /// As Open, for a device given by its path (a pseudo-terminal that stands
  /// in for a port); the reasons name the path.
  bool OpenDevice(int32_t baud, const std::string& device_path, std::string* error = nullptr,
                  PortOpenError* kind = nullptr) {
    return OpenAt(baud, device_path, device_path, error, kind);
  }

  /// Closes the port; does nothing on a closed object.
  void Close();

  /// True while the port is open.
  bool IsOpen() const { return handle_.load(std::memory_order_acquire) != kNoOsHandle; }

  /// Read returns when count bytes have come, 50 ms after a byte that no
  /// other followed, or 100 + 5 * count ms after the call, whichever is
  /// first: so one call returns one burst. The number of bytes read (0 when
  /// nothing came), -1 when closed, -2 when the line failed or hung up. A
  /// hung-up line still takes the full time-out, so that a reading loop stays
  /// slow. A set `stop` ends the wait at once.
  int32_t ReadStoppable(uint8_t* buffer, int32_t count, const WakeEvent* stop) override;

  /// Writes all count bytes, waiting at most about 1 s for the driver to take
  /// them; never waits for a Read on another thread. The count, -1 when
  /// closed, -2 on failure.
  int32_t Write(const uint8_t* buffer, int32_t count) override;

  /// Waits until bytes come or the line fails (true) or `stop` is set
  /// (false); a closed port returns at once.
  bool WaitForInput(const WakeEvent& stop) override;

  /// True once a read found the line hung up or failed, or a write failed
  /// (not merely ran out of its time), since the port was opened: the device
  /// went away (an adapter unplugged). Set as soon as it is seen, also while
  /// the read that saw it still waits out its time-out.
  bool LineLost() const override { return lost_.load(std::memory_order_acquire); }

 private:
  // Notes the line as lost (see LineLost) and gives a write's or read's -2.
  int32_t Lost() {
    lost_.store(true, std::memory_order_release);
    return -2;
  }

  // Opens the device at `path`; the reasons name `name`.
  bool OpenAt(int32_t baud, const std::string& path, const std::string& name, std::string* error,
              PortOpenError* kind);

  std::atomic<OsHandle> handle_{kNoOsHandle};
  std::atomic<bool> lost_{false};
  // Windows: the byte that WaitForInput took off the line to learn that a
  // burst began, handed out first by the next read. Only the reading thread
  // touches it, and Open and Close while no one reads.
  uint8_t first_byte_ = 0;
  bool has_first_byte_ = false;
  // Windows: the events of the reading thread's and the writer's overlapped
  // operations, made once with the port rather than per operation, and
  // which of the read time-outs the port has now (0: not known), set only
  // when another one is needed. Under Wine each of these system calls is a
  // round trip to the server.
  OsHandle read_event_ = kNoOsHandle;
  OsHandle write_event_ = kNoOsHandle;
  uint8_t timeouts_set_ = 0;
};

}  // namespace vyr
