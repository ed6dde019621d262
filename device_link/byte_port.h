// The byte stream that the device link runs over: a serial port in the
// programs, any other stream with the same return codes where that helps.
#pragma once

#include <cstdint>

namespace vyr {

/// Two operations with the serial port's return codes, so that the receive
/// thread and the protocol transactions do not care what carries the bytes.
class BytePort {
 public:
  virtual ~BytePort() = default;

  /// Reads up to count bytes: the number read (0..count), -1 when the stream
  /// is not open, -2 when reading failed.
  virtual int32_t Read(uint8_t* buffer, int32_t count) = 0;

  /// Writes count bytes: the number written, -1 when the stream is not open,
  /// -2 when writing failed.
  virtual int32_t Write(const uint8_t* buffer, int32_t count) = 0;

  /// A descriptor that polls readable (or hung up) when Read has something
  /// to report, so that a reader can block until bytes come; -1 when the
  /// stream has none (not open, or not a descriptor): a reader then reads
  /// in timed passes.
  virtual int PollFd() const { return -1; }
};

}  // namespace vyr
