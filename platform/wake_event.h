// A wake-up signal that a thread can wait on beside its own input and output.
#pragma once

#include <cstdint>

#include "platform/os_handle.h"

namespace vyr {

/// An event that stays set from Signal() until Clear(). A thread that blocks
/// on its own input (the receive thread on its port, the probes on their
/// sockets) waits on handle() beside it, and whoever asks it to stop signals
/// it. On Linux an eventfd that polls readable while set; on Windows a
/// manual-reset event.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  /// False when the system could not make the event; Signal() and Clear()
  /// then do nothing, Signalled() is always false and Wait() waits out its
  /// time.
  bool valid() const { return handle_ != kNoOsHandle; }

  /// What to wait on beside other handles of the same system; kNoOsHandle
  /// when not valid.
  OsHandle handle() const { return handle_; }

  /// Sets the event. Safe from any thread; signals do not count up.
  void Signal() const;

  /// Clears the event.
  void Clear() const;

  /// True while the event is set. Does not clear it.
  bool Signalled() const;

  /// Waits up to `timeout_ms` (negative: without limit) for the event; true
  /// when it is set. Does not clear it.
  bool Wait(int32_t timeout_ms) const;

 private:
  OsHandle handle_;
};

}  // namespace vyr
