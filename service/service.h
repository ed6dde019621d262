// The service program: the daemon's objects, its start and stop, and the
// supervisor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device_link/board_session.h"
#include "platform/service_host.h"
#include "platform/sleep_watch.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "service/control_thread.h"
#include "service/daemon_record.h"
#include "service/monitoring/monitor_thread.h"
#include "service/monitoring/sys_load.h"
#include "service/timings.h"
#include "settings/settings.h"

namespace vyr {

class Daemon;

/// The supervisor: opens the log, starts the device control thread, makes
/// the connection available (dial-up launch or the one-time wait after
/// start), starts the monitor once and writes system load lines when
/// enabled.
class TSupervisorThread : public Thread {
 public:
  TSupervisorThread(Daemon& daemon, const TParamRec& settings,
                    std::vector<std::string> settings_problems, const DaemonTimings& timings);

  /// Waits n seconds; returns early, at once, on a terminate request.
  /// Keeps the service manager's keep-alives going while it waits.
  void WaitSeconds(uint32_t seconds);

  /// The monitor's word that a check cycle failed: the connection counts as
  /// down, and the next pass relaunches the dial-up connection.
  void ConnectionLost();

 protected:
  void Execute() override;

 private:
  void ConnectionStep();
  void SystemLoadStep();
  void KeepAlive();
  void StartMonitorOnce();
  uint64_t NextKeepAliveMs() const;
  uint64_t NextPassMs() const;

  Daemon& daemon_;
  const TParamRec& settings_;
  const std::vector<std::string> settings_problems_;
  const DaemonTimings& timings_;
  std::atomic<bool> connection_up_{false};
  bool start_wait_done_ = false;
  bool monitor_started_ = false;
  SysLoad sys_load_;
  int32_t processor_instance_count_ = 0;
  Schedule load_line_;
  ManagerKeepAlive keepalive_;
  uint32_t last_keepalive_ = 0;
  bool keepalive_withheld_ = false;
};

/// The daemon: owns the settings, the board session (port and receive
/// thread), the device control thread, the monitor and the supervisor, and
/// stops them in a fixed order. Told of the PC's sleep, it stops the
/// board's timer before the PC sleeps and starts it again once it wakes.
class Daemon : private SleepHandler {
 public:
  explicit Daemon(const DaemonTimings& timings = {});
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  /// Stops what still runs. Must not be reached after a Stop() that
  /// returned false.
  ~Daemon();

  /// Loads the settings (the file of SettingsPath()) and starts the
  /// supervisor, which starts the rest.
  void Start();

  /// Ends the threads in the fixed order with their time-outs (the device
  /// control thread first, while the receive thread still delivers the
  /// timer stop's acknowledgement; then the monitor, the receive thread and
  /// the supervisor), frees them and writes "Service stopped". Returns false
  /// when a thread did not end in time: it is then left running, nothing it
  /// may use is freed, and the caller must end the process without running
  /// destructors.
  bool Stop();

  const TParamRec& settings() const { return settings_; }

  /// At a system shutdown, where the threads are left running: records an
  /// orderly end in the reset history.
  void NoteShutdown();

 private:
  friend class TSupervisorThread;

  /// Supervisor: starts the device control thread; false once the stop has
  /// begun or when it cannot be created (said in the log).
  bool StartControl();
  /// Supervisor: starts the monitor thread, its failed checks reported to
  /// `connection_lost`; the same conditions.
  bool StartMonitor(std::function<void()> connection_lost);
  /// Supervisor: reads the reset history and writes the first status, once
  /// the log is open.
  void RecordStart();
  /// Supervisor: watches the PC's sleep, once the device control thread
  /// runs; says in the log when it cannot.
  void StartSleepWatch();

  // The sleep watch's calls.
  void Suspend() override;
  void Resume() override;
  void WatchLost(const std::string& why) override;
  /// Supervisor: the thread that makes no progress, or null.
  const char* StuckThread() const;

  const DaemonTimings timings_;
  TParamRec settings_;
  BoardSession session_;
  // Made at the start, after the settings; lives as long as the daemon.
  std::unique_ptr<DaemonRecord> record_;
  // Once the stop has begun no thread is started: one started after the
  // stop passed its turn would outlive the stop.
  std::mutex start_mutex_;
  bool stop_begun_ = false;
  std::unique_ptr<TSupervisorThread> supervisor_;
  std::unique_ptr<TVYRControlThread> control_;
  std::unique_ptr<TOSMonitorThread> monitor_;
  // Started after control_, stopped before it: its calls find control_ set.
  SleepWatch sleep_watch_;
};

/// Entry of vyr_ls: the install and uninstall switches, or the service as
/// the service manager runs it until it is stopped, on `timings`. Returns
/// the process exit code.
int ServiceMain(int argc, char** argv, const DaemonTimings& timings = {});

}  // namespace vyr
