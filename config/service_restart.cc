#include "config/service_restart.h"

namespace vyr {

namespace {

// What the administrator types to see the daemon's state.
const QString kStatusCommand = QStringLiteral("systemctl status vyr_lumo_service");

}  // namespace

RestartOutcome RestartAfterClose(const ServiceControl& control, TServiceControlThread& stop,
                                 const std::function<void(RestartPhase)>& phase,
                                 const ServiceControl::SleepFn& sleep, QString* error) {
  if (phase) phase(RestartPhase::kWaitingForStop);
  // The stop has its own bound; past it (plus room for its last request) it
  // is asked to end, which wakes its wait at once.
  if (!stop.WaitFor(control.wait_bound_ms() + 1000)) {
    stop.Terminate();
    stop.WaitFor(UINT32_MAX);
  }
  QString why;
  const ServiceState now = control.QueryState(&why);
  if (!stop.stopped_by_config()) {
    // A stop that timed out leaves a daemon that may still stop later, with
    // nobody left to start it: the user has to know.
    if (now != ServiceState::kPending) return RestartOutcome::kLeftAlone;
    if (error != nullptr) *error = stop.error();
    return RestartOutcome::kUnknown;
  }
  // Someone may have started it meanwhile; then it is left alone.
  if (now != ServiceState::kStopped) return RestartOutcome::kLeftAlone;
  if (phase) phase(RestartPhase::kStarting);
  if (control.StartAndWait(sleep, &why)) return RestartOutcome::kStarted;
  if (error != nullptr) *error = why;
  switch (control.QueryState()) {
    case ServiceState::kRunning:
      return RestartOutcome::kStarted;
    case ServiceState::kPending:
      return RestartOutcome::kUnknown;
    case ServiceState::kStopped:
      break;
  }
  return RestartOutcome::kNotStarted;
}

QString RestartOutcomeText(RestartOutcome outcome, const QString& error, uint32_t bound_ms) {
  switch (outcome) {
    case RestartOutcome::kLeftAlone:
    case RestartOutcome::kStarted:
      return {};
    case RestartOutcome::kUnknown:
      return QStringLiteral(
                 "Служба vyr_lumo_service не перешла в нужное состояние за %1 с; её состояние "
                 "неизвестно (%2).\n\nПроверьте его командой:\n%3")
          .arg((bound_ms + 999) / 1000)
          .arg(error, kStatusCommand);
    case RestartOutcome::kNotStarted:
      return QStringLiteral(
                 "Службу vyr_lumo_service не удалось запустить снова (%1).\n\nПроверьте её "
                 "состояние командой:\n%2")
          .arg(error, kStatusCommand);
  }
  return {};
}

}  // namespace vyr
