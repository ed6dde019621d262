// Stopping and starting the daemon's systemd unit from the configuration
// program, over the system D-Bus: the daemon and this program both need the
// board's serial port, and only one of them can hold it.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/stop_record.h"
#include "platform/thread.h"

namespace vyr {

/// The daemon's unit.
inline constexpr const char* kServiceUnit = "vyr_lumo_service.service";
/// How long a stop or a start is waited for, at most.
inline constexpr uint32_t kServiceWaitBoundMs = 30000;

/// The unit's state as this program tells it apart.
enum class ServiceState {
  kStopped,  // inactive or failed; also unknown unit, no systemd, any D-Bus error
  kRunning,  // active
  kPending,  // activating, deactivating, reloading
};

/// The state that systemd's ActiveState text stands for.
ServiceState StateOfActiveState(const QString& active_state);

/// One unit of systemd's manager on a bus. Each call makes its own D-Bus
/// requests; the object holds no connection state of its own and may be used
/// from any thread.
class ServiceControl {
 public:
  /// Sleeps up to ms milliseconds between two polls; returns false when the
  /// wait is to end early (the calling thread was asked to stop).
  using SleepFn = std::function<bool(uint32_t ms)>;

  explicit ServiceControl(QDBusConnection bus = QDBusConnection::systemBus(),
                          QString unit = QString::fromLatin1(kServiceUnit));

  /// The bound of each stop and start wait (30 s unless a test sets less).
  void set_wait_bound_ms(uint32_t ms) { bound_ms_ = ms; }
  uint32_t wait_bound_ms() const { return bound_ms_; }

  /// The unit's state. Whatever cannot be read reads as kStopped, with the
  /// reason in *why when given.
  ServiceState QueryState(QString* why = nullptr) const;

  /// Asks systemd to stop the unit (job mode "replace"; polkit may ask the
  /// desktop user) and waits until it reads as stopped, polling about every
  /// 100 ms, for at most the bound. True when it is stopped at the end;
  /// otherwise *error says why (refused, unknown unit, time-out, ended early).
  bool StopAndWait(const SleepFn& sleep, QString* error = nullptr) const;

  /// As StopAndWait, for a start: true when the unit is running at the end.
  /// The wait also ends when the unit has failed, or is inactive with no job
  /// left to run.
  bool StartAndWait(const SleepFn& sleep, QString* error = nullptr) const;

  /// Keeps `record` of who stopped the unit: StopAndWait claims it before
  /// the stop (and drops it when the stop fails), StartAndWait drops it once
  /// the unit runs. Without one (tests of the bus alone) nothing is kept.
  void set_stop_record(ServiceStopRecord record) { stop_record_ = std::move(record); }

  /// For a caller that finds the unit stopped: when the stop was made by a
  /// process that has gone (killed, crashed) before it could start the unit
  /// again, that stop becomes the caller's, which then starts the unit when
  /// done. True then, with the gone process's pid in *gone (0 when its
  /// record was unreadable); false when there is no such stop.
  bool TakeOverOrphanedStop(ProcessId* gone = nullptr) const;

  /// A plain sleep of the calling thread, for callers with no stop request.
  static bool PlainSleep(uint32_t ms);

 private:
  bool LoadUnit(QString* path, QString* error) const;
  bool ReadActiveState(const QString& path, QString* state, QString* error) const;
  bool HasPendingJob(const QString& path) const;
  bool Change(const char* method, bool start, const SleepFn& sleep, QString* error) const;

  QDBusConnection bus_;
  QString unit_;
  uint32_t bound_ms_ = kServiceWaitBoundMs;
  std::optional<ServiceStopRecord> stop_record_;
};

/// Stops the daemon in the background while the window is open, so that the
/// window is usable at once. Created running by the window when the unit is
/// found running; the window waits for its end at close and frees it.
class TServiceControlThread : public Thread {
 public:
  explicit TServiceControlThread(const ServiceControl& control) : control_(control) {}
  ~TServiceControlThread() override { Terminate(), WaitFor(UINT32_MAX); }

  /// True once the stop succeeded; read after the thread has ended.
  bool stopped_by_config() const { return stopped_by_config_.load(std::memory_order_acquire); }
  /// Why the stop failed, when it did; read after the thread has ended.
  const QString& error() const { return error_; }

 protected:
  void Execute() override;

 private:
  const ServiceControl& control_;
  std::atomic<bool> stopped_by_config_{false};
  QString error_;
};

}  // namespace vyr
