#include "service/service.h"

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device_link/com_port.h"
#include "device_link/receive_thread.h"
#include "platform/service_host.h"
#include "platform/stop_record.h"
#include "platform/tick.h"
#include "service/control_thread.h"
#include "service/log.h"
#include "service/monitoring/dial.h"
#include "service/monitoring/monitor_thread.h"
#include "service/service_unit.h"
#include "service/settings.h"

namespace vyr {

std::atomic<TSupervisorThread*> supervisor_thread{nullptr};
std::atomic<TVYRControlThread*> control_thread{nullptr};
std::atomic<TComRcvThread*> receive_thread{nullptr};
std::atomic<TOSMonitorThread*> monitor_thread{nullptr};
std::atomic<TComPort*> device_port{nullptr};

std::atomic<bool> connection_up{false};
std::atomic<bool> start_wait_done{false};
std::atomic<bool> monitor_started{false};
std::atomic<bool> check_ok{true};

void ConnectionLost() {
  connection_up = false;
  // The supervisor is freed only after the monitor has ended.
  if (TSupervisorThread* s = supervisor_thread.load()) s->Wake();
}

ReplySlot& ServiceReplySlot() {
  static ReplySlot slot;
  return slot;
}

namespace {

// Once ServiceStop has begun, the supervisor starts no further thread: a
// thread started after the stop passed its turn would outlive the stop.
std::mutex start_mutex;
bool stop_begun = false;

template <typename T>
bool StartUnlessStopping(std::atomic<T*>& global) {
  std::lock_guard lock(start_mutex);
  if (stop_begun || global.load() != nullptr) return false;
  auto* thread = new T();
  if (!thread->Start()) {
    delete thread;
    LogWrite("Unable to create a service thread");
    return false;
  }
  global.store(thread);
  return true;
}

// Guards the hand-over of the receive thread (see TakeReceiveThread).
std::mutex receive_mutex;
bool receive_turn_taken = false;

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// A settings file of thousands of bad lines must not push "Service started"
// out of the log: this many problems are written, then their count.
constexpr size_t kMaxProblemLines = 30;

// Why the keep-alive is withheld, or nothing while every thread that must
// make progress does. A thread not yet created has nothing to show.
const char* StuckThread() {
  if (auto* c = control_thread.load(); c != nullptr && !c->heartbeat.Alive())
    return "the device control thread";
  if (auto* m = monitor_thread.load(); m != nullptr && !m->heartbeat.Alive())
    return "the monitor thread";
  return nullptr;
}

// The main loop's pass: the least time between two passes.
constexpr uint64_t kPassMs = 100;
constexpr uint64_t kWithheldRecheckMs = 1000;

}  // namespace

TComRcvThread* TakeReceiveThread() {
  std::lock_guard lock(receive_mutex);
  return receive_thread.exchange(nullptr);
}

bool PublishReceiveThread(TComRcvThread* thread) {
  std::lock_guard lock(receive_mutex);
  if (receive_turn_taken) return false;
  receive_thread.store(thread);
  return true;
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
  if (keepalive_interval_ms_ == 0) return UINT64_MAX;
  // While withheld, the threads are looked at again every second.
  if (keepalive_withheld_) return MonotonicMs() + kWithheldRecheckMs;
  const uint32_t elapsed = TickElapsed(GetTickCount(), last_keepalive_);
  const uint64_t half = keepalive_interval_ms_ / 2;
  return MonotonicMs() + (elapsed >= half ? 0 : half - elapsed);
}

// The main loop passes every 100 ms while the connection step has work that
// a pass repeats (a dial-up launch that failed, the monitor's start in the
// pass after the wait) or the log could not be opened; otherwise it waits
// for the next keep-alive or load line, or for the monitor's ConnectionLost.
uint64_t TSupervisorThread::NextPassMs() const {
  const uint64_t now = MonotonicMs();
  const uint64_t soon = now + kPassMs;
  const bool dialling = Settings.connection_need_dial && !Settings.connection_name.empty();
  if (!LogIsOpen()) return soon;
  if (!connection_up && (dialling || !start_wait_done)) return soon;
  if (connection_up && !Settings.connection_need_dial && !monitor_started) return soon;
  uint64_t due = NextKeepAliveMs();
  if (Settings.system_load_log_enable) {
    due = std::min(due, now + load_line_.RemainingMs(GetTickCount()));
  }
  return std::max(due, soon);
}

void TSupervisorThread::KeepAlive() {
  if (keepalive_interval_ms_ == 0) return;
  uint32_t now = GetTickCount();
  if (TickElapsed(now, last_keepalive_) < keepalive_interval_ms_ / 2) return;
  // A thread that feeds the board or checks the connection and has stopped
  // making progress gets the whole daemon restarted by the service manager.
  const char* stuck = StuckThread();
  if (stuck != nullptr) {
    if (!keepalive_withheld_)
      LogWrite(std::string("Keep-alive withheld: ") + stuck + " makes no progress");
    keepalive_withheld_ = true;
    return;
  }
  if (keepalive_withheld_) LogWrite("Keep-alive resumed");
  keepalive_withheld_ = false;
  NotifyWatchdog();
  last_keepalive_ = now;
}

void TSupervisorThread::Execute() {
  SetCurrentThreadName("vyr_supervisor");
  keepalive_interval_ms_ = WatchdogIntervalMs();
  last_keepalive_ = GetTickCount();
  processor_instance_count_ = sys_load_.ProcessorInstanceCount();

  connection_up = false;
  start_wait_done = false;
  monitor_started = false;
  check_ok = true;

  std::vector<std::string> problems;
  Settings = LoadSettings(&problems);
  LogConfigure(Settings.log_file_path, Settings.log_file_max_size);
  LogOpen();
  LogWrite("Service started");
  for (size_t i = 0; i < problems.size() && i < kMaxProblemLines; ++i) LogWrite(problems[i]);
  if (problems.size() > kMaxProblemLines)
    LogWrite("settings: " + std::to_string(problems.size() - kMaxProblemLines) +
             " more problems not shown");

  StartUnlessStopping(control_thread);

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
  if (monitor_started) return;
  StartUnlessStopping(monitor_thread);
  monitor_started = true;
}

void TSupervisorThread::ConnectionStep() {
  const bool dialling = Settings.connection_need_dial && !Settings.connection_name.empty();
  if (!connection_up) {
    if (dialling) {
      if (DialConnection(Settings)) {
        LogWrite("Open Internet-connection " + Quoted(Settings.connection_name));
        connection_up = true;
        StartMonitorOnce();
      } else {
        LogWrite("Unable to open Internet-connection " + Quoted(Settings.connection_name));
      }
    } else if (!start_wait_done) {
      LogWrite("Wait " + std::to_string(Settings.wait_time_after_start_s / 60) +
               " min after start");
      WaitSeconds(static_cast<uint32_t>(Settings.wait_time_after_start_s));
      connection_up = true;
      start_wait_done = true;
    }
  } else if (!Settings.connection_need_dial) {
    StartMonitorOnce();
  }
}

void TSupervisorThread::SystemLoadStep() {
  if (!Settings.system_load_log_enable) return;
  const uint32_t now = GetTickCount();
  // A period of 0 or less makes every pass due.
  if (!load_line_.Due(now)) return;
  load_line_.Next(now, static_cast<int64_t>(Settings.system_load_log_period_s) * 1000);
  std::string error;
  if (!sys_load_.SampleProcessorTimes(&error)) {
    LogWrite("System Load: " + error);
    return;
  }
  int32_t usage = sys_load_.CpuUsagePercent(processor_instance_count_ - 1);
  LogWrite("System Load: CPU - " + std::to_string(usage) + "%; " + sys_load_.MemoryStatusText());
}

void ServiceStart() {
  {
    std::lock_guard lock(start_mutex);
    stop_begun = false;
  }
  {
    std::lock_guard lock(receive_mutex);
    receive_turn_taken = false;
  }
  device_port.store(new TComPort());
  StartUnlessStopping(supervisor_thread);
}

bool ServiceStop() {
  {
    std::lock_guard lock(start_mutex);
    stop_begun = true;
  }
  bool all_ended = true;
  auto stop = [&all_ended](Thread* thread, uint32_t timeout_ms) {
    if (thread == nullptr) return;
    thread->Terminate();
    if (!thread->WaitFor(timeout_ms)) all_ended = false;
  };
  // Each global is read at its own turn: until the device control thread
  // has ended it replaces the receive thread at every reopen.
  // The device control thread goes first: it stops the board's timer while
  // the receive thread still delivers the acknowledgement. The monitor goes
  // before the control thread's object is freed, since it may set requests.
  stop(control_thread.load(), 5000);
  stop(monitor_thread.load(), 2000);
  // Taking the receive thread closes the hand-over: a control thread that
  // did not end in time starts no further one that this stop would miss.
  TComRcvThread* receiver = nullptr;
  {
    std::lock_guard lock(receive_mutex);
    receive_turn_taken = true;
    receiver = receive_thread.exchange(nullptr);
  }
  stop(receiver, 2000);
  stop(supervisor_thread.load(), 2000);
  if (all_ended) {
    // Threads share the port, the reply slot and each other's objects: only
    // when all have ended can any of them be freed.
    delete control_thread.exchange(nullptr);
    delete monitor_thread.exchange(nullptr);
    delete receiver;
    delete supervisor_thread.exchange(nullptr);
    delete device_port.exchange(nullptr);
  }
  LogWrite("Service stopped");
  return all_ended;
}

namespace {

void PrintUsage() {
  std::fprintf(stderr,
               "usage: vyr_ls            run the service in the foreground\n"
               "       vyr_ls /install [/silent]\n"
               "       vyr_ls /uninstall [/silent]\n");
}

}  // namespace

int ServiceMain(int argc, char** argv) {
  // Before any thread: a reader of standard error that went away must cost
  // the lines written there, not the process. Children get the default back.
  IgnoreBrokenPipes();
  bool install = false, uninstall = false, silent = false;
  for (int i = 1; i < argc; ++i) {
    // A switch is written with '/' or '-'; a bare word is no switch.
    const std::string_view given = argv[i];
    std::string arg;
    if (given.size() > 1 && (given[0] == '/' || given[0] == '-')) arg = given.substr(1);
    for (auto& c : arg) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (arg == "INSTALL") {
      install = true;
    } else if (arg == "UNINSTALL") {
      uninstall = true;
    } else if (arg == "SILENT") {
      silent = true;
    } else {
      std::fprintf(stderr, "vyr_ls: unknown argument '%s'\n", argv[i]);
      PrintUsage();
      return 2;
    }
  }
  // SILENT only goes with INSTALL or UNINSTALL: alone it must not start
  // the service.
  if ((install && uninstall) || (silent && !install && !uninstall)) {
    PrintUsage();
    return 2;
  }
  if (install || uninstall) {
    std::string error;
    if (install) {
      if (!InstallUnit(ServiceUnitOptions(SelfExecutablePath()), &error)) {
        std::fprintf(stderr, "vyr_ls: installing %s failed: %s\n", kServiceName, error.c_str());
        return 1;
      }
      if (!silent)
        std::printf("Service %s installed in %s\n", kServiceName, UnitDirectory().c_str());
    } else {
      if (!UninstallUnit(kServiceName, &error)) {
        std::fprintf(stderr, "vyr_ls: uninstalling %s failed: %s\n", kServiceName, error.c_str());
        return 1;
      }
      if (!silent) std::printf("Service %s uninstalled\n", kServiceName);
    }
    return 0;
  }

  std::string error;
  if (!TakeInstanceLock(kServiceName, &error)) {
    std::fprintf(stderr, "vyr_ls: not started: %s\n", error.c_str());
    return 1;
  }
  // Running again: whatever stop a tool or the window recorded is over.
  ServiceStopRecord::ForService(kServiceName).Clear();
  std::setlocale(LC_ALL, "");
  BlockStopSignals();
  LogSetMirrorToStderr(true);
  ServiceStart();
  NotifyReady();
  WaitForStopSignal([] { LogReopen(); });
  if (SystemIsShuttingDown()) {
    // At a shutdown the board's timer is left running: if the PC hangs on
    // its way down, the board still resets it.
    LogFlush(1000);
    std::fflush(nullptr);
    _exit(0);
  }
  NotifyStopping();
  // A thread still running may use any object of the process (the log's
  // writer may hang in a file system): then leave without destructors.
  const bool ended = ServiceStop();
  if (!LogShutdown(2000) || !ended) {
    std::fflush(nullptr);
    _exit(0);
  }
  return 0;
}

}  // namespace vyr
