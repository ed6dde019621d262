// Linux only: the signals that ask a program to end, as a service, a tool
// and a window take them.
#pragma once

#include <functional>

#include "platform/os_handle.h"

namespace vyr {

/// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread; call it in main
/// before any thread is created so that every thread inherits the mask and
/// only WaitForStopSignal() receives them.
void BlockStopSignals();

/// Makes a write to a pipe or socket whose reader went away fail with an
/// error instead of ending the process (programs started later get the
/// default back). Call it in main before any thread is created.
void IgnoreBrokenPipes();

/// Waits for SIGTERM or SIGINT and returns the signal number; runs
/// `on_hangup` (when given) at each SIGHUP and goes on waiting.
int WaitForStopSignal(const std::function<void()>& on_hangup = {});

/// For a tool that must end in order, whatever asks it to end: ignores
/// SIGPIPE (a closed output is an error of the write, not the end of the
/// run) and blocks every other signal that would end the process and can
/// be taken (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM and
/// the like, the real-time signals), so that only WaitForTerminatingSignal()
/// receives them. Call in main before any thread is created. What cannot be
/// taken (SIGKILL, a crash) is left to the stop record (stop_record.h).
void BlockTerminatingSignals();

/// Waits for one of the signals that BlockTerminatingSignals() blocked and
/// returns its number.
int WaitForTerminatingSignal();

/// The signals that BlockTerminatingSignals() blocks, as an event that an
/// event loop watches beside its others: set while one of them is pending.
/// For a program that has its own loop to end in (a window). On Linux a
/// signalfd, which polls readable while a signal is pending.
class TerminatingSignalEvent {
 public:
  TerminatingSignalEvent();
  ~TerminatingSignalEvent();
  TerminatingSignalEvent(const TerminatingSignalEvent&) = delete;
  TerminatingSignalEvent& operator=(const TerminatingSignalEvent&) = delete;

  /// False when the system could not make the event; handle() is then
  /// kNoOsHandle.
  bool valid() const { return handle_ != kNoOsHandle; }

  /// What to wait on beside other handles of the same system.
  OsHandle handle() const { return handle_; }

  /// Takes one pending signal and returns its number; 0 when none is
  /// pending. Never blocks.
  int Take() const;

 private:
  OsHandle handle_;
};

}  // namespace vyr
