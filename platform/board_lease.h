// The use of the board by the tool or the window, from the lock to the
// restart: one holder at a time takes the lock, records its stop of the
// daemon's service, starts a guardian that starts the service again should
// the holder die without doing so, stops the service, and at the end starts
// it again and lets go of the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/board_lock.h"
#include "platform/service_control.h"

namespace vyr {

/// "<folder of the record>/<service>.board.lock": the lock of the board that
/// the service whose stop record lies at `record_path` uses.
std::string BoardLockPath(const std::string& record_path, const std::string& service_name);

/// "process 1234 (vyr_lumoctl show) since 2026-12-17 15:40:02", for people.
std::string HolderText(const LockHolder& holder);

/// "2026-12-17 15:40:02": the holder's `since` in local time; empty when
/// it is not known (0).
std::string SinceText(const LockHolder& holder);

/// The guardian program: $VYR_LUMO_GUARD when set, else vyr_lumo_guard beside
/// the running program when it is there (a build tree, and Windows), else in
/// the installed helper folder.
std::string GuardianPath();

class BoardLease {
 public:
  enum class Pause {
    kNotRunning,  // the service was not running: nothing to start afterwards
    kStopped,     // stopped here; started again by Release()
    kTakenOver,   // left stopped by a process that has ended; Release() starts it
    kNotStopped,  // it runs on: the stop could not be recorded or guarded
    kFailed,      // the stop was refused (it runs on) or did not end in time
                  // (its record stays: the guardian starts it once this
                  // process has ended)
  };

  /// The lease of the service `control` names, whose stop record it keeps
  /// (ServiceControl::stop_record()). Without a record (tests of the
  /// service manager alone) there is no lock, record or guardian: the
  /// service is only stopped and started.
  /// `program` names the holder for others ("vyr_lumoctl show").
  BoardLease(const ServiceControl& control, std::string program);
  /// Lets go of the lock; the caller has called Release() when it paused.
  ~BoardLease();
  BoardLease(const BoardLease&) = delete;
  BoardLease& operator=(const BoardLease&) = delete;

  /// Takes the lock without waiting. kBusy: *holder says who holds it
  /// (pid 0 when that could not be read, or names a process that has
  /// ended). kFailed: *error says why.
  BoardLock::Take TryLock(LockHolder* holder, std::string* error);

  /// Takes the lock, looking again every 200 ms while another process
  /// holds it. `busy` is told the holder once, at the first look that finds
  /// the lock held with its holder's line (or, when the line does not come
  /// within a second, with pid 0); it returns false to give up at once. A `sleep` that
  /// returns false ends the wait too. kBusy: given up or cut short;
  /// kFailed: *error says why.
  BoardLock::Take WaitForLock(const ServiceControl::SleepFn& sleep,
                              const std::function<bool(const LockHolder&)>& busy,
                              std::string* error);

  /// Under the lock: stops the service when it runs, or takes over a stop
  /// left by a process that has ended (also one still pending). For
  /// kTakenOver *gone is that process's pid and *reused tells whether the
  /// pid names another process now; for kNotStopped and a failed stop
  /// *detail says why. `sleep` is the waits' pause.
  Pause PauseService(const ServiceControl::SleepFn& sleep, std::string* detail,
                     ProcessId* gone = nullptr, bool* reused = nullptr);

  /// True when Release() has the service to start again.
  bool paused() const { return paused_; }

  /// Starts the service again when this lease paused it (false, with the
  /// reason in *error, when that failed), then lets go of the lock.
  bool Release(const ServiceControl::SleepFn& sleep, std::string* error);

  /// Lets go of the lock and of the stop, without a start: for a service
  /// that someone else has started meanwhile.
  void LetGo();

 private:
  bool Guard(std::string* error);

  const ServiceControl& control_;
  std::string program_;
  BoardLock lock_;
  bool paused_ = false;
};

/// The guardian's work (vyr_lumo_guard HOLDER_PID HOLDER_START SERVICE
/// RECORD_PATH):
/// waits for the holder's end, then, when the stop record still names the
/// holder, starts the service and clears the record. It does so under the
/// board's lock, waited for at most 3 s: a lock still held then (by a
/// process that is no user of the board) is gone without, and the system's
/// log says so. A start that fails is written to the system's log too, with
/// why the service stays stopped. The exit status: 0 when nothing was left
/// to do or the service runs again.
int RunGuardian(const std::vector<std::string>& args);

}  // namespace vyr
