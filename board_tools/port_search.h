// Port auto-search: tries the listed ports one by one, from the last to the
// first, with one identification exchange each, and reports the first that
// answers. Runs on a thread and a port object of its own, so it can run
// beside the device thread.
#pragma once

#include <string>
#include <vector>

#include "device_link/board_session.h"
#include "platform/thread.h"

namespace vyr::config {

/// True for the ports the search never tries: the motherboard's own two
/// (COM1 and COM2, and their kernel names ttyS0 and ttyS1), where another
/// device may sit.
bool SearchSkips(const std::string& port_name);

/// Where the search reports its progress. The calls come on the search
/// thread, in order; an implementation must not wait for anything the
/// search's owner may be waiting in (a window hands them on as queued calls).
class PortSearchSink {
 public:
  virtual ~PortSearchSink() = default;
  /// The search begins.
  virtual void SearchStarted() = 0;
  /// `port` is about to be tried.
  virtual void TryingPort(const std::string& port) = 0;
  /// `port` was passed over: it failed to open (why), or opened and no board
  /// answered (why is kNone). Only for callers that report it.
  virtual void PortPassed(const std::string& port, PortOpenError why) {
    (void)port;
    (void)why;
  }
  /// A board answered on `port` with `reply` (one character per byte); the
  /// search ends.
  virtual void DeviceFound(const std::string& port, const std::string& reply) = 0;
  /// No port answered; the search ends.
  virtual void NothingFound() = 0;
};

/// The search over `ports` (in their listed order; tried from the last).
/// Started by its owner, which stops it with Terminate + WaitFor and then
/// frees it. When it ends, in every case, its port is closed and its receive
/// thread has ended. A stopped search reports neither result.
class TPortSearchThread : public Thread {
 public:
  TPortSearchThread(std::vector<std::string> ports, PortSearchSink& sink);

 protected:
  void Execute() override;
  void OnTerminate() override { session_.Stop(); }

 private:
  const std::vector<std::string> ports_;
  PortSearchSink& sink_;
  BoardSession session_;
};

}  // namespace vyr::config
