// The service's device control thread: keeps the link with the watchdog
// board, feeds it life messages and carries out reset requests.
#pragma once

#include <atomic>
#include <cstdint>

#include "device_link/protocol.h"
#include "platform/thread.h"
#include "service/heartbeat.h"

namespace vyr {

/// Opens the configured port, identifies the board, starts its timer, sends
/// a life message every life_beakon_period_ms, reconnects when one is not
/// acknowledged, carries out the two reset requests, and stops the board's
/// timer when asked to terminate. Works on the service's device_port,
/// receive_thread and reply slot.
class TVYRControlThread : public Thread {
 public:
  TVYRControlThread();

  /// Raised by the monitor through the two calls below; consumed (exchanged
  /// with false) by this thread.
  std::atomic<bool> modem_reset_request{false};
  std::atomic<bool> pc_reset_request{false};

  /// Raise a request (a level: raising one already raised adds nothing) and
  /// wake the thread, so that a connected board gets the command at once.
  void RequestModemReset();
  void RequestPcReset();

  /// Waits n seconds; returns early, at once, on a terminate request.
  void WaitSeconds(uint32_t seconds);

  /// Beats at every pass, and before every wait for the wait's length; a
  /// beat covers the longest step in between (a transaction takes at most
  /// about 2.5 s).
  static constexpr int64_t kStepAllowanceMs = 10000;
  Heartbeat heartbeat{kStepAllowanceMs};

 protected:
  void Execute() override;

 private:
  bool OpenDevicePort();
  void StopReceiveThread();
  void Connect();
  void Run();
  void WaitForNextPass();

  bool timer_running_ = false;
  int64_t next_life_message_ = 0;  // monotonic ms, signed (see Execute)
  Link link_;
};

}  // namespace vyr
