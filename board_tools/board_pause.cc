/*
 * Takes the board's lock before touching the service, and keeps the outcome in members for the
 * getters to report.
 */
#include "board_tools/board_pause.h"

namespace vyr::config {

BoardPause::Begun BoardPause::Begin(const ServiceControl::SleepFn& sleep,
                                    const std::function<bool(const LockHolder& holder)>& busy) {
  std::string error;
  const BoardLock::Take take = lease_.WaitForLock(sleep, busy, &error);
  if (take == BoardLock::Take::kFailed) {
    error_ = error;
    refused_ = true;
    return Begun::kLockFailed;
  }
  // Giving up does not count as a refusal: refused_ and error_ stay as they were.
  if (take == BoardLock::Take::kBusy) return Begun::kGivenUp;
  pause_ = lease_.PauseService(sleep, &error, &gone_, &reused_);
  error_ = error;
  refused_ = pause_ == BoardLease::Pause::kFailed || pause_ == BoardLease::Pause::kNotStopped;
  return Begun::kPaused;
}

}  // namespace vyr::config
