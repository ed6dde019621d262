// Stopping and starting the daemon's service from the configuration window
// and the command-line tool: the daemon and they all need the board's serial
// port, and only one of them can hold it. Linux: the systemd unit over the
// system D-Bus. Windows: the service control manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/stop_record.h"

namespace vyr {

/// How long a stop or a start is waited for, at most.
inline constexpr uint32_t kServiceWaitBoundMs = 30000;

/// The service's state as the tools tell it apart.
enum class ServiceState {
  kStopped,  // stopped or failed; also a missing service and anything unreadable
  kRunning,
  kPending,  // on its way between the two (and, on Windows, paused)
};

/// The command an administrator types to see the state of service `name`.
std::string ServiceStatusCommand(const std::string& name);

/// One service of the system's service manager. Each call opens and closes
/// its own connection to the manager; the object holds none and may be used
/// from any thread.
class ServiceControl {
 public:
  /// Sleeps up to ms milliseconds between two polls; returns false when the
  /// wait is to end early (the calling thread was asked to stop).
  using SleepFn = std::function<bool(uint32_t ms)>;

  /// The service `name` (on Linux a unit name; without a suffix ".service"
  /// is added) of the manager at `manager`: empty for this computer's own;
  /// otherwise, on Linux, the address of the D-Bus that the manager is on
  /// (tests), on Windows a computer name.
  explicit ServiceControl(std::string name = kDaemonServiceName, std::string manager = {});

  /// The bound of each stop and start wait (30 s unless a test sets less).
  void set_wait_bound_ms(uint32_t ms) { bound_ms_ = ms; }
  uint32_t wait_bound_ms() const { return bound_ms_; }

  /// The service's state. Whatever cannot be read reads as kStopped, with
  /// the reason in *why when given.
  ServiceState QueryState(std::string* why = nullptr) const;

  /// Asks the manager to stop the service and waits until it reads as
  /// stopped, for at most the bound. True when it is stopped at the end;
  /// otherwise *error says why (refused, unknown service, time-out, ended
  /// early). Linux: systemd's StopUnit in job mode "replace" (polkit may ask
  /// the desktop user), polled about every 100 ms. Windows: the stop control,
  /// then the status polled after the service's wait hint (at least 100 ms,
  /// at most the rest of the bound) until it is stopped, a query fails or the
  /// check point goes back.
  /// A stop already pending is waited for.
  bool StopAndWait(const SleepFn& sleep, std::string* error = nullptr) const {
    return Change(false, sleep, error);
  }

  /// As StopAndWait, for a start: true when the service runs at the end. The
  /// wait also ends when the service has failed, or is stopped with nothing
  /// left that would start it.
  bool StartAndWait(const SleepFn& sleep, std::string* error = nullptr) const {
    const bool started = Change(true, sleep, error);
    if (started && stop_record_) stop_record_->Release();
    return started;
  }

  /// Keeps `record` of who stopped the service: the board's lease (see
  /// board_lease.h) claims it before a stop, StartAndWait drops it once the
  /// service runs. Without one (tests of the manager alone) nothing is kept
  /// and the lease leaves the service alone.
  void set_stop_record(ServiceStopRecord record) { stop_record_ = std::move(record); }
  const std::optional<ServiceStopRecord>& stop_record() const { return stop_record_; }

  /// For a caller that finds the service stopped: when the stop was made by
  /// a process that has gone (killed, crashed) before it could start the
  /// service again, that stop becomes the caller's, which then starts the
  /// service when done. True then, with the gone process's id in *gone (0
  /// when its record was unreadable); false when there is no such stop.
  bool TakeOverOrphanedStop(ProcessId* gone = nullptr) const {
    return stop_record_ && stop_record_->TakeOverOrphan(gone);
  }

  const std::string& name() const { return name_; }

  /// A plain sleep of the calling thread, for callers with no stop request.
  static bool PlainSleep(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
  }

 private:
  // The system's side: ask for the stop or the start and wait for its end.
  bool Change(bool start, const SleepFn& sleep, std::string* error) const;

  std::string name_;
  std::string manager_;
  uint32_t bound_ms_ = kServiceWaitBoundMs;
  std::optional<ServiceStopRecord> stop_record_;
};

}  // namespace vyr
