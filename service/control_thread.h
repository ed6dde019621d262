// The service's device control thread: keeps the link with the watchdog
// board, feeds it life messages and carries out reset requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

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

  /// The PC is about to sleep: the thread ends the step in progress, sends
  /// the board's timer stop as at a stop (whatever the state, within the
  /// stop's bound) and then sends nothing until Resume(). Returns once the
  /// stop is done (true), after `timeout_ms`, or when the thread has ended
  /// (false).
  bool Suspend(uint32_t timeout_ms);

  /// The PC has woken: the thread connects and starts the board's timer as
  /// at a start. A request raised meanwhile is carried out once it runs.
  void Resume();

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
  // True when the board acknowledged the stop.
  bool StopBoardTimer(uint64_t asked_ms);
  // The step of a pass that follows the PC's sleep; true while the PC
  // sleeps and the board is left alone.
  bool SleepStep();
  // A suspend asked for and not yet carried out.
  bool SleepPending() const { return sleeps_asked_ != sleeps_handled_; }
  // A step of the connect ends here: the stop or the sleep comes next.
  bool Interrupted() const { return Terminated() || SleepPending(); }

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

  // The PC's sleep: Suspend() counts up sleeps_asked_ and waits until the
  // thread has caught up in sleeps_done_.
  std::atomic<uint64_t> sleeps_asked_{0};
  // When the last suspend was asked for (monotonic ms): its timer stop ends
  // within the stop's bound from then.
  std::atomic<uint64_t> sleep_asked_at_ms_{0};
  uint64_t sleeps_handled_ = 0;  // this thread's own
  std::atomic<bool> resume_wanted_{false};
  bool asleep_ = false;
  std::mutex sleep_mutex_;
  std::condition_variable sleep_done_cv_;
  uint64_t sleeps_done_ = 0;  // guarded by sleep_mutex_
};

}  // namespace vyr
