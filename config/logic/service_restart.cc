#include "config/logic/service_restart.h"

namespace vyr {

void TServiceControlThread::Execute() {
  std::string error;
  bool stopped = control_.StopAndWait([this](uint32_t ms) { return Sleep(ms); }, &error);
  // A wait that failed after the stop was taken still leaves the service
  // stopped by this program, to be started again at close: under Wine a
  // status query on an open handle can fail once the service's process has
  // gone.
  if (!stopped && control_.QueryState() == ServiceState::kStopped) stopped = true;
  error_ = error;
  stopped_by_config_.store(stopped, std::memory_order_release);
}

RestartOutcome RestartAfterClose(const ServiceControl& control, TServiceControlThread& stop,
                                 const std::function<void(RestartPhase)>& phase,
                                 const ServiceControl::SleepFn& sleep, std::string* error) {
  if (phase) phase(RestartPhase::kWaitingForStop);
  // The stop has its own bound; past it (plus room for its last request) it
  // is asked to end, which wakes its wait at once.
  if (!stop.WaitFor(control.wait_bound_ms() + 1000)) {
    stop.Terminate();
    stop.WaitFor(UINT32_MAX);
  }
  std::string why;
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

std::string RestartOutcomeText(RestartOutcome outcome, const std::string& error,
                               uint32_t bound_ms) {
  const std::string status = ServiceStatusCommand(kDaemonServiceName);
  switch (outcome) {
    case RestartOutcome::kLeftAlone:
    case RestartOutcome::kStarted:
      return {};
    case RestartOutcome::kUnknown:
      return "Служба vyr_lumo_service не перешла в нужное состояние за " +
             std::to_string((bound_ms + 999) / 1000) + " с; её состояние неизвестно (" + error +
             ").\n\nПроверьте его командой:\n" + status;
    case RestartOutcome::kNotStarted:
      return "Службу vyr_lumo_service не удалось запустить снова (" + error +
             ").\n\nПроверьте её состояние командой:\n" + status;
  }
  return {};
}

}  // namespace vyr
