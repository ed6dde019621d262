// The close's side of the daemon's stop and restart: what the window does
// about the daemon when it goes, however it goes (its close, a stop signal,
// a lost display), without widgets.
#pragma once

#include <QString>
#include <functional>

#include "config/service_control.h"

namespace vyr {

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
                                 const ServiceControl::SleepFn& sleep, QString* error);

/// The text the user gets for kNotStarted and kUnknown (empty for the others):
/// what happened and how to look at the daemon's state.
QString RestartOutcomeText(RestartOutcome outcome, const QString& error, uint32_t bound_ms);

}  // namespace vyr
