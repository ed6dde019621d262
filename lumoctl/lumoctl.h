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
#include "platform/wake_event.h"

namespace vyr::cli {

/// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the board, the port or a system call failed
inline constexpr int kExitUsage = 2;   // bad usage or a value out of range

/// Reads one line of the user's answer (without its end) into *line; false
/// at the end of the input, or at once when `wake` is set (the run is being
/// ended).
using LineReader = std::function<bool(const WakeEvent& wake, std::string* line)>;

/// A LineReader over `in` for tests and callers with nothing to wake: it
/// does not see `wake`.
LineReader StreamLineReader(std::istream& in);

/// One run of the tool. Run() may be cut short from another thread with
/// Interrupt(): every wait ends (a prompt's too), the port is released and
/// the daemon is started again when this run stopped it. While it uses the
/// board it holds the board's lease (board_lease.h) of `service`'s service:
/// the lock, the stop record and the guardian; null `service`: the daemon is
/// left alone.
class Lumoctl {
 public:
  Lumoctl(std::ostream& out, std::ostream& err, LineReader read_line,
          const ServiceControl* service);

  /// Runs the command line (without the program name); the exit status.
  int Run(const std::vector<std::string>& args);

  /// Ends the run early; safe from any thread.
  void Interrupt();

  /// Makes the board's commands (find, show, set, send: each stops the
  /// service and holds the board's lock) ask `may_use_board` first and,
  /// when it says no, refuse with a "run as administrator" text and
  /// kExitFailed before anything is touched. Unset: no such check.
  void set_rights_check(std::function<bool()> may_use_board) {
    may_use_board_ = std::move(may_use_board);
  }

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
  bool ReadAnswer(std::string* answer);
  bool Interrupted() const { return interrupted_.load(); }

  std::ostream& out_;
  std::ostream& err_;
  LineReader read_line_;
  const ServiceControl* service_;
  std::function<bool()> may_use_board_;
  std::atomic<bool> interrupted_{false};
  WakeEvent wake_;  // set by Interrupt(): ends a prompt's wait
  // The board, talked to on the run's own thread; Interrupt() stops it.
  BoardSession session_;
  std::string identity_;  // the identification reply of the connected board
  int device_support_ = 0;
  std::mutex threads_mutex_;  // guards the search's pointer against Interrupt()
  Thread* search_thread_ = nullptr;
};

}  // namespace vyr::cli
