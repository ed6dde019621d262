// The close's side of the daemon's stop and restart: what the window does
// about the daemon when it goes, however it goes (its close, a stop signal,
// a lost display), without widgets.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "board_tools/board_pause.h"
#include "platform/board_lease.h"
#include "platform/service_control.h"
#include "platform/thread.h"

namespace vyr {

/// Takes the board's lease in the background while the window is open, so
/// that the window is usable at once: waits for the lock while a tool (or
/// another window) holds it, then stops the daemon when it runs, or takes
/// over a stop left by a process that has ended. Created running by the
/// window; the window waits for its end at close, starts the daemon again
/// through RestartAfterClose, and frees it.
class TServiceControlThread : public Thread {
 public:
  /// `busy` (may be empty) is called once, on this thread, with who holds
  /// the board when the lock has to be waited for.
  explicit TServiceControlThread(const ServiceControl& control,
                                 std::function<void(const LockHolder& holder)> busy = {})
      : pause_(control, "vyr_lumo_config"), busy_(std::move(busy)) {}
  ~TServiceControlThread() override { Terminate(), WaitFor(UINT32_MAX); }

  /// True once the stop succeeded (or a stop was taken over); read after
  /// the thread has ended.
  bool stopped_by_config() const { return stopped_by_config_.load(std::memory_order_acquire); }
  /// True once the stop was refused, failed or could not be recorded: the
  /// daemon may still hold the port. Read after the thread has ended.
  bool refused() const { return refused_.load(std::memory_order_acquire); }
  /// True while the lock is waited for.
  bool waiting_for_lock() const { return waiting_.load(std::memory_order_acquire); }
  /// Why the stop failed, when it did; read after the thread has ended.
  const std::string& error() const { return error_; }
  /// The pause; touched by the close once the thread has ended.
  config::BoardPause& pause() { return pause_; }

 protected:
  void Execute() override;

 private:
  config::BoardPause pause_;
  std::function<void(const LockHolder&)> busy_;
  std::atomic<bool> stopped_by_config_{false};
  std::atomic<bool> refused_{false};
  std::atomic<bool> waiting_{false};
  std::string error_;
};

/// What the close found and did.
enum class RestartOutcome {
  kLeftAlone,   // this program did not stop the daemon, or someone else has
                // started it meanwhile: nothing to do
  kStarted,     // started again and running
  kNotStarted,  // the start was refused or failed: the daemon is stopped
  kUnknown,     // still pending at the bound: neither stopped nor running
};

/// What the close is waiting for, for the window to say.
enum class RestartPhase { kWaitingForStop, kStarting };

/// What the window says while the close waits in `phase`.
std::string RestartPhaseText(RestartPhase phase);

/// Waits for the background stop to end (past its bound, plus room for its
/// last request, it is asked to end; a wait for the lock is ended at once);
/// then, when it stopped the daemon and the daemon still reads as stopped,
/// starts it and waits for it to run. The lease is let go in every case.
/// `phase` (may be empty) is told on the calling thread before each wait;
/// `sleep` is the start's wait between polls. For kNotStarted and kUnknown,
/// *error says what was seen.
RestartOutcome RestartAfterClose(const ServiceControl& control, TServiceControlThread& stop,
                                 const std::function<void(RestartPhase)>& phase,
                                 const ServiceControl::SleepFn& sleep, std::string* error);

/// The text the user gets while another process holds the board.
std::string BoardBusyText(const LockHolder& holder);

/// The text the user gets for kNotStarted and kUnknown (empty for the others):
/// what happened and how to look at the daemon's state.
std::string RestartOutcomeText(RestartOutcome outcome, const std::string& error, uint32_t bound_ms);

}  // namespace vyr
