// The service program: its objects, start and stop, and the supervisor.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/thread.h"
#include "platform/tick.h"
#include "service/monitoring/sys_load.h"

namespace vyr {

class TComPort;
class TComRcvThread;
class TVYRControlThread;
class TOSMonitorThread;
struct ReplySlot;

/// The supervisor: loads the settings, opens the log, starts the device
/// control thread, makes the connection available (dial-up launch or the
/// one-time wait after start), starts the monitor once and writes system
/// load lines when enabled.
class TSupervisorThread : public Thread {
 public:
  /// Waits n seconds; returns early, at once, on a terminate request.
  /// Keeps systemd's keep-alives going while it waits.
  void WaitSeconds(uint32_t seconds);

 protected:
  void Execute() override;

 private:
  void ConnectionStep();
  void SystemLoadStep();
  void KeepAlive();
  void StartMonitorOnce();
  uint64_t NextKeepAliveMs() const;
  uint64_t NextPassMs() const;

  SysLoad sys_load_;
  int32_t processor_instance_count_ = 0;
  Schedule load_line_;
  uint64_t keepalive_interval_ms_ = 0;
  uint32_t last_keepalive_ = 0;
  bool keepalive_withheld_ = false;
};

// Objects of the service program; each null until created. The owners are
// as the stop sequence describes: ServiceStop ends and frees all of them.
extern std::atomic<TSupervisorThread*> supervisor_thread;
extern std::atomic<TVYRControlThread*> control_thread;
extern std::atomic<TComRcvThread*> receive_thread;
extern std::atomic<TOSMonitorThread*> monitor_thread;
extern std::atomic<TComPort*> device_port;

/// The receive thread changes hands under a lock: the device control thread
/// replaces it at every reopen while the stop may take the last one at its
/// turn. Takes the current receive thread out of `receive_thread` for the
/// caller to end and free; null when there is none.
TComRcvThread* TakeReceiveThread();

/// Publishes a receive thread the device control thread has just started.
/// False once the stop has taken the receive thread's turn: the caller then
/// still owns it and must end and free it itself.
bool PublishReceiveThread(TComRcvThread* thread);

/// The reply slot between the service's receive thread and its transactions.
ReplySlot& ServiceReplySlot();

// Flags shared by the service's threads.
extern std::atomic<bool> connection_up;
extern std::atomic<bool> start_wait_done;
extern std::atomic<bool> monitor_started;
extern std::atomic<bool> check_ok;

/// The monitor's word that a check cycle failed: clears connection_up and
/// wakes the supervisor, whose next pass relaunches the dial-up connection.
void ConnectionLost();

/// Creates the port object and the supervisor, running.
void ServiceStart();

/// Ends the threads in the fixed order with their time-outs, frees the
/// objects and writes "Service stopped". Returns false when a thread did not
/// end in time: it is then left running, nothing it may use is freed, and
/// the caller must end the process without running destructors.
bool ServiceStop();

/// Entry of vyr_ls: the install and uninstall switches, or the service in
/// the foreground until SIGTERM/SIGINT. Returns the process exit code.
int ServiceMain(int argc, char** argv);

}  // namespace vyr
