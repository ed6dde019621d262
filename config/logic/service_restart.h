// The close's side of the daemon's stop and restart: what the window does
// about the daemon when it goes, however it goes (its close, a stop signal,
// a lost display), without widgets.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "platform/service_control.h"
#include "platform/thread.h"

namespace vyr {

/// Stops the daemon in the background while the window is open, so that the
/// window is usable at once. Created running by the window when the service
/// is found running; the window waits for its end at close and frees it.
class TServiceControlThread : public Thread {
 public:
  explicit TServiceControlThread(const ServiceControl& control) : control_(control) {}
  ~TServiceControlThread() override { Terminate(), WaitFor(UINT32_MAX); }

  /// True once the stop succeeded; read after the thread has ended.
  bool stopped_by_config() const { return stopped_by_config_.load(std::memory_order_acquire); }
  /// Why the stop failed, when it did; read after the thread has ended.
  const std::string& error() const { return error_; }

 protected:
  void Execute() override;

 private:
  const ServiceControl& control_;
  std::atomic<bool> stopped_by_config_{false};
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

/// Waits for the background stop to end (past its bound, plus room for its
/// last request, it is asked to end); then, when it stopped the daemon and
/// the daemon still reads as stopped, starts it and waits for it to run.
/// `phase` (may be empty) is told on the calling thread before each wait;
/// `sleep` is the start's wait between polls. For kNotStarted and kUnknown,
/// *error says what was seen.
RestartOutcome RestartAfterClose(const ServiceControl& control, TServiceControlThread& stop,
                                 const std::function<void(RestartPhase)>& phase,
                                 const ServiceControl::SleepFn& sleep, std::string* error);

/// The text the user gets for kNotStarted and kUnknown (empty for the others):
/// what happened and how to look at the daemon's state.
std::string RestartOutcomeText(RestartOutcome outcome, const std::string& error, uint32_t bound_ms);

}  // namespace vyr
