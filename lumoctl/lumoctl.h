// vyr_lumoctl: the board's tools for machines without a screen (find the
// board's port, show, set and send), on the board session, the port search
// and the checks that the window uses too.
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "device_link/board_session.h"
#include "platform/service_control.h"
#include "platform/thread.h"

namespace vyr::cli {

/// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the board, the port or a system call failed
inline constexpr int kExitUsage = 2;   // bad usage or a value out of range

/// How the daemon is stopped while the tool holds the port, and started
/// again afterwards.
struct DaemonHooks {
  enum class Stop {
    kNotRunning,
    kStopped,
    kTakenOver,  // stopped by a process that has gone since; this run starts it
    kFailed,
  };
  /// Stops the daemon if it runs; kFailed with the reason in *detail,
  /// kTakenOver with the gone process's pid in *detail.
  std::function<Stop(std::string* detail)> stop_if_running;
  /// Starts it again; false with the reason in *error.
  std::function<bool(std::string* error)> start;
};

/// The hooks that stop and start the service through `control`: a service
/// left stopped by a tool or window that has gone since is taken over and
/// started again after the run. `control` must outlive the hooks.
DaemonHooks ServiceHooks(const ServiceControl& control);

/// One run of the tool. Run() may be cut short from another thread with
/// Interrupt(): every wait ends, the port is released and the daemon is
/// started again when this run stopped it.
class Lumoctl {
 public:
  Lumoctl(std::ostream& out, std::ostream& err, std::istream& in, DaemonHooks daemon);

  /// Runs the command line (without the program name); the exit status.
  int Run(const std::vector<std::string>& args);

  /// Ends the run early; safe from any thread.
  void Interrupt();

  /// The --help text.
  static const char* HelpText();

 private:
  struct Options;
  int Dispatch(const Options& o);
  int Find(const Options& o);
  int Show(const Options& o);
  int Set(const Options& o);
  int Send(const Options& o);

  bool ResolvePort(const Options& o, std::string* port);
  bool CheckPortFree(const std::string& port);
  bool Connect(const std::string& port);
  bool WaitParams(DeviceParameters* params);
  bool WaitAgreedParams(DeviceParameters* params);
  bool ConfirmTimerInit();
  bool Interrupted() const { return interrupted_.load(); }

  std::ostream& out_;
  std::ostream& err_;
  std::istream& in_;
  DaemonHooks daemon_;
  std::atomic<bool> interrupted_{false};
  // The board, talked to on the run's own thread; Interrupt() stops it.
  BoardSession session_;
  std::string identity_;  // the identification reply of the connected board
  int device_support_ = 0;
  std::mutex threads_mutex_;  // guards the search's pointer against Interrupt()
  Thread* search_thread_ = nullptr;
};

}  // namespace vyr::cli
