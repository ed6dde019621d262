// The daemon's pause around a use of the board, for the tool and the window
// alike: the board's lock waited for while another process holds it, the
// daemon's service stopped when it runs (or a stop left by a process that has
// ended taken over), and at the end the service started again and the lock
// let go. Each user words what happened in its own way.
#pragma once

#include <functional>
#include <string>

#include "platform/board_lease.h"
#include "platform/service_control.h"

namespace vyr::config {

class BoardPause {
 public:
  /// How Begin ended.
  enum class Begun {
    kPaused,      // the lock is held; pause() tells what became of the service
    kGivenUp,     // another process holds the lock, and `busy` gave up or the
                  // wait was cut short: nothing was stopped
    kLockFailed,  // the lock could not be taken (error() says why): the
                  // service is left alone
  };

  /// The pause of the service `control` names; `program` names the holder
  /// for others ("vyr_lumoctl show").
  BoardPause(const ServiceControl& control, std::string program)
      : lease_(control, std::move(program)) {}

  /// Takes the lock, waiting while another process holds it (`busy` is told
  /// the holder once and returns false to give up; a `sleep` that returns
  /// false cuts the wait short), then stops the service when it runs or
  /// takes over a stop left by a process that has ended.
  Begun Begin(const ServiceControl::SleepFn& sleep,
              const std::function<bool(const LockHolder& holder)>& busy);

  /// What became of the service, after kPaused.
  BoardLease::Pause pause() const { return pause_; }
  /// True when the service was stopped here or its stop taken over: End
  /// starts it again.
  bool stopped() const {
    return pause_ == BoardLease::Pause::kStopped || pause_ == BoardLease::Pause::kTakenOver;
  }
  /// True when the service may still hold the board: the lock could not be
  /// taken, or the stop was refused, failed or could not be guarded.
  bool refused() const { return refused_; }
  /// Why the lock or the stop failed (kLockFailed; kNotStopped and kFailed).
  const std::string& error() const { return error_; }
  /// For kTakenOver: the pid of the process that left the stop (0 when the
  /// record did not say), and whether that pid names another process now.
  ProcessId gone() const { return gone_; }
  bool reused() const { return reused_; }

  /// True when End has the service to start again.
  bool restarts() const { return lease_.paused(); }
  /// Starts the service again when this pause stopped it (false, with the
  /// reason in *error, when that failed), then lets go of the lock.
  bool End(const ServiceControl::SleepFn& sleep, std::string* error) {
    return lease_.Release(sleep, error);
  }
  /// Lets go of the lock and of the stop without a start: for a service
  /// that someone else has started meanwhile.
  void LetGo() { lease_.LetGo(); }

 private:
  BoardLease lease_;
  BoardLease::Pause pause_ = BoardLease::Pause::kNotRunning;
  bool refused_ = false;
  std::string error_;
  ProcessId gone_ = 0;
  bool reused_ = false;
};

}  // namespace vyr::config
