// The byte stream that the device link runs over: a serial port in the
// programs, any other stream with the same return codes where that helps.
#pragma once

#include <cstdint>

#include "platform/wake_event.h"

namespace vyr {

/// Reading, writing and waiting with the serial port's return codes, so that
/// the receive thread and the protocol transactions do not care what carries
/// the bytes.
class BytePort {
 public:
  virtual ~BytePort() = default;

  /// Reads up to count bytes: the number read (0..count), -1 when the stream
  /// is not open, -2 when reading failed.
  int32_t Read(uint8_t* buffer, int32_t count) { return ReadStoppable(buffer, count, nullptr); }

  /// As Read, but a set `stop` (may be null) ends the read's wait at once:
  /// it then returns what it has (0 when nothing came).
  virtual int32_t ReadStoppable(uint8_t* buffer, int32_t count, const WakeEvent* stop) = 0;

  /// Writes count bytes: the number written, -1 when the stream is not open,
  /// -2 when writing failed.
  virtual int32_t Write(const uint8_t* buffer, int32_t count) = 0;

  /// True once a read or a write found the stream gone (hung up, failed)
  /// since it was opened: nothing will pass on it until it is opened again.
  /// A stream that cannot tell (this default) never says so.
  virtual bool LineLost() const { return false; }

  /// Blocks until Read has something to report (bytes, a hang-up or a
  /// failure) and returns true, or until `stop` is set and returns false.
  /// A stream that cannot wait (this default, or a closed port) returns at
  /// once, true unless `stop` is set: its reader then reads in timed passes.
  virtual bool WaitForInput(const WakeEvent& stop) { return !stop.Signalled(); }
};

}  // namespace vyr
