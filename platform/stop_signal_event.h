// The stop signals (SIGTERM, SIGINT, SIGHUP) as an event that an event loop
// watches beside its others, for a program that must end its own way when it
// is told to stop (a window that has a daemon to start again).
#pragma once

#include "platform/os_handle.h"

namespace vyr {

/// Set while a stop signal is pending. On Linux a signalfd: the signals
/// must be blocked in every thread (BlockStopSignals() in main before any
/// thread is created), so that none of them ends the process; each pending
/// one makes handle() poll readable instead.
class StopSignalEvent {
 public:
  StopSignalEvent();
  ~StopSignalEvent();
  StopSignalEvent(const StopSignalEvent&) = delete;
  StopSignalEvent& operator=(const StopSignalEvent&) = delete;

  /// False when the system could not make the event; handle() is then
  /// kNoOsHandle.
  bool valid() const { return handle_ != kNoOsHandle; }

  /// What to wait on beside other handles of the same system.
  OsHandle handle() const { return handle_; }

  /// Takes one pending stop signal and returns its number; 0 when none is
  /// pending. Never blocks.
  int Take() const;

 private:
  OsHandle handle_;
};

}  // namespace vyr
