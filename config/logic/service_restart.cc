#include "config/logic/service_restart.h"

namespace vyr {

void TServiceControlThread::Execute() {
  const config::BoardPause::Begun begun =
      pause_.Begin([this](uint32_t ms) { return Sleep(ms); },
                   [this](const LockHolder& holder) {
                     waiting_.store(true, std::memory_order_release);
                     if (busy_) busy_(holder);
                     return true;
                   });
  waiting_.store(false, std::memory_order_release);
  // Cut short: the close ends this wait at once.
  if (begun == config::BoardPause::Begun::kGivenUp) return;
  error_ = begun == config::BoardPause::Begun::kLockFailed
               ? "cannot take the board's lock: " + pause_.error()
               : pause_.error();
  refused_.store(pause_.refused(), std::memory_order_release);
  stopped_by_config_.store(pause_.stopped(), std::memory_order_release);
}

RestartOutcome RestartAfterClose(const ServiceControl& control, TServiceControlThread& stop,
                                 const std::function<void(RestartPhase)>& phase,
                                 const ServiceControl::SleepFn& sleep, std::string* error) {
  if (phase) phase(RestartPhase::kWaitingForStop);
  // A wait for the board's lock ends at once: this window has stopped
  // nothing. The stop has its own bound; past it (plus room for its last
  // request) it is asked to end, which wakes its wait at once.
  if (stop.waiting_for_lock()) stop.Terminate();
  if (!stop.WaitFor(control.wait_bound_ms() + 1000)) {
    stop.Terminate();
    stop.WaitFor(UINT32_MAX);
  }
  std::string why;
  const ServiceState now = control.QueryState(&why);
  if (!stop.stopped_by_config()) {
    stop.pause().LetGo();
    // A stop that timed out leaves a daemon that may still stop later; the
    // guardian starts it once this program has ended, but the user has to
    // know.
    if (now != ServiceState::kPending) return RestartOutcome::kLeftAlone;
    if (error != nullptr) *error = stop.error();
    return RestartOutcome::kUnknown;
  }
  // Someone may have started it meanwhile; then it is left alone.
  if (now != ServiceState::kStopped) {
    stop.pause().LetGo();
    return RestartOutcome::kLeftAlone;
  }
  if (phase) phase(RestartPhase::kStarting);
  if (stop.pause().End(sleep, &why)) return RestartOutcome::kStarted;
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

std::string RestartPhaseText(RestartPhase phase) {
  switch (phase) {
    case RestartPhase::kWaitingForStop:
      return "Ожидание остановки службы vyr_lumo_service…";
    case RestartPhase::kStarting:
      return "Запуск службы vyr_lumo_service…";
  }
  return {};
}

std::string BoardBusyText(const LockHolder& holder) {
  std::string who =
      holder.pid == 0 ? std::string("другой процесс") : "процесс " + std::to_string(holder.pid);
  if (holder.pid != 0 && !holder.program.empty()) who += " (" + holder.program + ")";
  const std::string since = SinceText(holder);
  if (holder.pid != 0 && !since.empty()) who += " с " + since;
  return "Плату сейчас использует " + who +
         ".\n\nСлужба vyr_lumo_service будет остановлена, когда он закончит; до тех пор "
         "порт платы занят.";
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
