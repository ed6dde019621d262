#include "service/service.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_events.h"
#include "platform/service_folder.h"
#include "platform/service_host.h"
#include "service/log.h"
#include "service/monitoring/dial.h"
#include "service/service_unit.h"

namespace vyr {

namespace {

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// A settings file of thousands of bad lines must not push "Service started"
// out of the log: this many problems are written, then their count.
constexpr size_t kMaxProblemLines = 30;

// Starts `thread` into `slot` unless the stop has begun; false (said in the
// log when the thread could not be created) otherwise.
template <typename T>
bool StartInto(std::unique_ptr<T>& slot, std::unique_ptr<T> thread, bool stop_begun) {
  if (stop_begun || slot != nullptr) return false;
  if (!thread->Start()) {
    LogWrite("Unable to create a service thread");
    return false;
  }
  slot = std::move(thread);
  return true;
}

}  // namespace

TSupervisorThread::TSupervisorThread(Daemon& daemon, const TParamRec& settings,
                                     std::vector<std::string> settings_problems,
                                     const DaemonTimings& timings)
    : daemon_(daemon),
      settings_(settings),
      settings_problems_(std::move(settings_problems)),
      timings_(timings) {}

void TSupervisorThread::ConnectionLost() {
  connection_up_ = false;
  Wake();
}

void TSupervisorThread::WaitSeconds(uint32_t seconds) {
  const uint64_t end = MonotonicMs() + static_cast<uint64_t>(seconds) * 1000;
  for (;;) {
    KeepAlive();
    const uint64_t now = MonotonicMs();
    if (now >= end) return;
    // Wakes only for the keep-alives; a wake from the monitor waits for the
    // main loop's next pass.
    const uint64_t wait = std::min(end, NextKeepAliveMs()) - now;
    if (!Sleep(static_cast<uint32_t>(std::min<uint64_t>(wait, UINT32_MAX)))) return;
  }
}

uint64_t TSupervisorThread::NextKeepAliveMs() const {
  if (keepalive_.interval_ms == 0) return UINT64_MAX;
  // While withheld, the threads are looked at again every second.
  if (keepalive_withheld_) return MonotonicMs() + timings_.keepalive_recheck_ms;
  const uint32_t elapsed = TickElapsed(GetTickCount(), last_keepalive_);
  const uint64_t half = keepalive_.interval_ms / 2;
  return MonotonicMs() + (elapsed >= half ? 0 : half - elapsed);
}

// The main loop passes every 100 ms while the connection step has work that
// a pass repeats (a dial-up launch that failed, the monitor's start in the
// pass after the wait) or the log could not be opened; otherwise it waits
// for the next keep-alive or load line, or for the monitor's ConnectionLost.
uint64_t TSupervisorThread::NextPassMs() const {
  const uint64_t now = MonotonicMs();
  const uint64_t soon = now + timings_.supervisor_pass_ms;
  const bool dialling = settings_.connection_need_dial && !settings_.connection_name.empty();
  if (!LogIsOpen()) return soon;
  if (!connection_up_ && (dialling || !start_wait_done_)) return soon;
  if (connection_up_ && !settings_.connection_need_dial && !monitor_started_) return soon;
  uint64_t due = NextKeepAliveMs();
  if (settings_.system_load_log_enable) {
    due = std::min(due, now + load_line_.RemainingMs(GetTickCount()));
  }
  return std::max(due, soon);
}

void TSupervisorThread::KeepAlive() {
  if (keepalive_.interval_ms == 0) return;
  uint32_t now = GetTickCount();
  if (TickElapsed(now, last_keepalive_) < keepalive_.interval_ms / 2) return;
  // A thread that feeds the board or checks the connection and has stopped
  // making progress gets the whole daemon restarted by the service manager.
  const char* stuck = daemon_.StuckThread();
  if (stuck != nullptr) {
    if (!keepalive_withheld_)
      LogWrite(std::string("Keep-alive withheld: ") + stuck + " makes no progress");
    keepalive_withheld_ = true;
    return;
  }
  if (keepalive_withheld_) LogWrite("Keep-alive resumed");
  keepalive_withheld_ = false;
  keepalive_.notify();
  last_keepalive_ = now;
}

void TSupervisorThread::Execute() {
  SetCurrentThreadName("vyr_supervisor");
  keepalive_ = ServiceManagerKeepAlive();
  last_keepalive_ = GetTickCount();
  processor_instance_count_ = sys_load_.ProcessorInstanceCount();

  const std::vector<std::string>& problems = settings_problems_;
  LogConfigure(settings_.log_file_path, settings_.log_file_max_size);
  LogOpen();
  LogWrite("Service started");
  for (size_t i = 0; i < problems.size() && i < kMaxProblemLines; ++i) LogWrite(problems[i]);
  if (problems.size() > kMaxProblemLines)
    LogWrite("settings: " + std::to_string(problems.size() - kMaxProblemLines) +
             " more problems not shown");
  daemon_.RecordStart();

  daemon_.StartControl();
  daemon_.StartSleepWatch();

  while (!Terminated()) {
    RunPassLogged("Supervisor", [this] {
      LogOpen();
      ConnectionStep();
      SystemLoadStep();
      KeepAlive();
    });
    WaitEvent(NextPassMs());
  }
}

void TSupervisorThread::StartMonitorOnce() {
  if (monitor_started_) return;
  daemon_.StartMonitor([this] { ConnectionLost(); });
  monitor_started_ = true;
}

void TSupervisorThread::ConnectionStep() {
  const bool dialling = settings_.connection_need_dial && !settings_.connection_name.empty();
  if (!connection_up_) {
    if (dialling) {
      if (DialConnection(settings_, LogWrite)) {
        LogWrite("Open Internet-connection " + Quoted(settings_.connection_name));
        connection_up_ = true;
        StartMonitorOnce();
      } else {
        LogWrite("Unable to open Internet-connection " + Quoted(settings_.connection_name));
      }
    } else if (!start_wait_done_) {
      LogWrite("Wait " + std::to_string(settings_.wait_time_after_start_s / 60) +
               " min after start");
      WaitSeconds(static_cast<uint32_t>(settings_.wait_time_after_start_s));
      connection_up_ = true;
      start_wait_done_ = true;
    }
  } else if (!settings_.connection_need_dial) {
    StartMonitorOnce();
  }
}

void TSupervisorThread::SystemLoadStep() {
  if (!settings_.system_load_log_enable) return;
  const uint32_t now = GetTickCount();
  // A period of 0 or less makes every pass due.
  if (!load_line_.Due(now)) return;
  load_line_.Next(now, static_cast<int64_t>(settings_.system_load_log_period_s) * 1000);
  std::string error;
  if (!sys_load_.SampleProcessorTimes(&error)) {
    LogWrite("System Load: " + error);
    return;
  }
  int32_t usage = sys_load_.CpuUsagePercent(processor_instance_count_ - 1);
  LogWrite("System Load: CPU - " + std::to_string(usage) + "%; " + sys_load_.MemoryStatusText());
}

Daemon::Daemon(const DaemonTimings& timings)
    : timings_(timings), session_(timings_.link, timings_.receive_pause_ms) {}

Daemon::~Daemon() {
  if (supervisor_) Stop();
}

void Daemon::Start() {
  {
    std::lock_guard lock(start_mutex_);
    stop_begun_ = false;
  }
  std::vector<std::string> problems;
  settings_ = LoadSettings(&problems);
  if (!record_)
    record_ = std::make_unique<DaemonRecord>(settings_, StateDirectory(), StatusDirectory());
  std::lock_guard lock(start_mutex_);
  StartInto(supervisor_,
            std::make_unique<TSupervisorThread>(*this, settings_, std::move(problems), timings_),
            stop_begun_);
}

bool Daemon::StartControl() {
  std::lock_guard lock(start_mutex_);
  return StartInto(
      control_, std::make_unique<TVYRControlThread>(settings_, session_, timings_, record_.get()),
      stop_begun_);
}

bool Daemon::StartMonitor(std::function<void()> connection_lost) {
  std::lock_guard lock(start_mutex_);
  return StartInto(
      monitor_,
      std::make_unique<TOSMonitorThread>(settings_, control_.get(), std::move(connection_lost),
                                         timings_, record_.get()),
      stop_begun_);
}

void Daemon::RecordStart() {
  if (record_) record_->Started();
}

namespace {

std::string SleepNotWatched(const std::string& why) {
  return "Sleep and hibernation not watched (" + why +
         "): the board resets a PC that sleeps longer than its watchdog period";
}

}  // namespace

void Daemon::StartSleepWatch() {
  std::lock_guard lock(start_mutex_);
  if (stop_begun_) return;
  std::string why;
  if (!sleep_watch_.Start(*this, &why)) LogWrite(SleepNotWatched(why));
}

void Daemon::Suspend() {
  if (control_) control_->Suspend(timings_.control_stop_ms);
  // On the disk before a hibernation that may end in a cold start.
  LogFlush(1000);
}

void Daemon::Resume() {
  if (control_) control_->Resume();
}

void Daemon::WatchLost(const std::string& why) { LogWrite(SleepNotWatched(why)); }

void Daemon::NoteShutdown() {
  if (record_) record_->Stopped();
}

// Why the keep-alive is withheld, or nothing while every thread that must
// make progress does. A thread not yet created has nothing to show. Runs on
// the supervisor, the only thread that creates the two.
const char* Daemon::StuckThread() const {
  if (control_ && !control_->heartbeat.Alive()) return "the device control thread";
  if (monitor_ && !monitor_->heartbeat.Alive()) return "the monitor thread";
  return nullptr;
}

bool Daemon::Stop() {
  {
    std::lock_guard lock(start_mutex_);
    stop_begun_ = true;
  }
  // No sleep is told any more: the device control thread can go.
  sleep_watch_.Stop();
  bool all_ended = true;
  auto stop = [&all_ended](Thread* thread, uint32_t timeout_ms) {
    if (thread == nullptr) return;
    thread->Terminate();
    if (!thread->WaitFor(timeout_ms)) all_ended = false;
  };
  // No thread is created any more: the pointers hold still.
  // The device control thread goes first: it stops the board's timer while
  // the receive thread still delivers the acknowledgement. The monitor goes
  // before the control thread's object is freed, since it may raise
  // requests on it.
  stop(control_.get(), timings_.control_stop_ms);
  stop(monitor_.get(), timings_.monitor_stop_ms);
  // The session belongs to the control thread while that runs.
  if (all_ended && !session_.CloseWithin(timings_.receive_stop_ms)) all_ended = false;
  stop(supervisor_.get(), timings_.supervisor_stop_ms);
  if (all_ended) {
    // Threads share the session, the settings and each other's objects:
    // only when all have ended can any of them be freed.
    monitor_.reset();
    control_.reset();
    supervisor_.reset();
  }
  if (record_) record_->Stopped();
  LogWrite("Service stopped");
  return all_ended;
}

namespace {

// The exit status of an install or uninstall that waits for the service's
// registration to go (ServiceMarkedForDeletion): the installer tells the
// administrator to restart.
constexpr int kRestartNeeded = 3;

void PrintUsage() {
  std::fprintf(stderr,
               "usage: vyr_ls            run the service (as the service manager starts it)\n"
               "       vyr_ls /install [/silent]\n"
               "       vyr_ls /uninstall [/silent]\n");
}

// The daemon as the service manager runs it.
class DaemonService final : public ServiceHandlers {
 public:
  explicit DaemonService(const DaemonTimings& timings) : daemon_(timings) {}

  void Start() override {
    LogSetMirrorToStderr(true);
    LogSetSystemLogSource(kServiceName);
    daemon_.Start();
    ReportServiceEvent(kServiceName, ServiceEvent::kServiceStarted, "Service started");
  }

  bool Stop(StopRequest request) override {
    if (request == StopRequest::kSystemShutdown) {
      // At a shutdown the board's timer is left running: if the PC hangs
      // on its way down, the board still resets it.
      daemon_.NoteShutdown();
      LogFlush(1000);
      return false;
    }
    // A thread still running may use any object of the process (the log's
    // writer may hang in a file system): then the host leaves without
    // destructors, and the daemon is never destroyed.
    const bool ended = daemon_.Stop();
    ReportServiceEvent(kServiceName, ServiceEvent::kServiceStopped, "Service stopped");
    return LogShutdown(2000) && ended;
  }

  void ReopenLog() override { LogReopen(); }

 private:
  Daemon daemon_;
};

}  // namespace

int ServiceMain(int argc, char** argv, const DaemonTimings& timings) {
  ServiceSwitches switches;
  std::string error;
  if (!ParseServiceSwitches(argc, argv, &switches, &error)) {
    std::fprintf(stderr, "vyr_ls: %s\n", error.c_str());
    PrintUsage();
    return 2;
  }
  if (switches.install) {
    std::string done;
    if (!InstallService(DaemonRegistration(SelfExecutablePath()), &done, &error)) {
      std::fprintf(stderr, "vyr_ls: installing %s failed: %s\n", kServiceName, error.c_str());
      return ServiceMarkedForDeletion(kServiceName) ? kRestartNeeded : 1;
    }
    if (!switches.silent) std::printf("Service %s %s\n", kServiceName, done.c_str());
    // The state folder, made or checked here too, so that the setup leaves
    // none that a user made before it: what was found is said even when
    // silent.
    if (kInstallMakesServiceFolder) {
      const FolderCheck check = SecureServiceFolder(StateDirectory());
      for (const std::string& line : check.said) std::fprintf(stderr, "vyr_ls: %s\n", line.c_str());
      if (!check.usable) return 1;
    }
    return 0;
  }
  if (switches.uninstall) {
    if (!UninstallService(kServiceName, &error)) {
      std::fprintf(stderr, "vyr_ls: uninstalling %s failed: %s\n", kServiceName, error.c_str());
      return 1;
    }
    // Deleted while another program holds it open: said even when silent,
    // since the removal is not done yet.
    if (ServiceMarkedForDeletion(kServiceName)) {
      std::fprintf(stderr, "vyr_ls: %s\n", MarkedForDeletionText(kServiceName).c_str());
      return kRestartNeeded;
    }
    if (!switches.silent) std::printf("Service %s uninstalled\n", kServiceName);
    return 0;
  }
  std::setlocale(LC_ALL, "");
  // Left to the end of the process when a thread did not end in time: never
  // destroyed while one of its threads may run.
  auto* service = new DaemonService(timings);
  const int status = RunService(kServiceName, *service);
  delete service;
  return status;
}

}  // namespace vyr
