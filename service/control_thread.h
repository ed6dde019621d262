// The service's device control thread: keeps the link with the watchdog
// board, feeds it life messages and carries out reset requests.
#pragma once

#include <atomic>
#include <cstdint>

#include "device_link/board_session.h"
#include "platform/thread.h"
#include "service/daemon_record.h"
#include "service/heartbeat.h"
#include "service/timings.h"
#include "settings/settings.h"

namespace vyr {

/// What the monitor may ask of the device control thread.
class ResetRequests {
 public:
  /// Raise a request (a level: raising one already raised adds nothing).
  virtual void RequestModemReset() = 0;
  virtual void RequestPcReset() = 0;

 protected:
  ~ResetRequests() = default;
};

/// Opens the configured port, identifies the board, starts its timer, sends
/// a life message every life_beakon_period_ms, reconnects when one is not
/// acknowledged, carries out the two reset requests, and, when asked to
/// terminate, sends the board's timer stop, connected or not. Works on the daemon's board session,
/// which it opens and closes while it runs; its owner closes it afterwards.
/// Tells `record` (when given) of the board's connects and losses, and of
/// each reset before its command is sent.
class TVYRControlThread : public Thread, public ResetRequests {
 public:
  TVYRControlThread(const TParamRec& settings, BoardSession& session, const DaemonTimings& timings,
                    DaemonRecord* record = nullptr);

  /// Raised by the monitor; consumed (exchanged with false) by this thread.
  std::atomic<bool> modem_reset_request{false};
  std::atomic<bool> pc_reset_request{false};

  /// Raise a request and wake the thread, so that a connected board gets
  /// the command at once.
  void RequestModemReset() override;
  void RequestPcReset() override;

  /// Beats at every pass, and before every wait for the wait's length; a
  /// beat covers the longest step in between.
  Heartbeat heartbeat;

 protected:
  void Execute() override;
  void OnTerminate() override;

 private:
  bool OpenDevicePort();
  void WaitMs(uint32_t ms);
  void Connect();
  void Run();
  void WaitForNextPass();
  int32_t LifePeriodForBoard(const std::string& reply);
  static int32_t LifePeriodFor(int32_t configured, int32_t board_period_s);
  void StopBoardTimer();

  // Reads of the board's period at a connect, until two agree.
  static constexpr int kPeriodReads = 4;

  const TParamRec& settings_;
  BoardSession& session_;
  const DaemonTimings& timings_;
  DaemonRecord* const record_;
  bool timer_running_ = false;
  int64_t next_life_message_ = 0;  // monotonic ms, signed (see Execute)
  // The life message period in use: the configured one, or a third of the
  // board's watchdog period where that is shorter (see LifePeriodForBoard).
  int32_t life_period_ms_ = 0;
  // The board's watchdog period as two reads last agreed on it; 0 while
  // none have.
  int32_t confirmed_period_s_ = 0;
  // When the stop was asked for (monotonic ms): the timer stop must end
  // within the stop's bound from then.
  std::atomic<uint64_t> terminate_at_ms_{0};
};

}  // namespace vyr
