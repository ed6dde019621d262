// The simulator: a Board on a pseudo terminal, with the transport faults, the control commands
// on standard input and one output line per event.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board.h"
#include "sim/options.h"
#include "sim/pty.h"

namespace vyr::sim {

class Simulator {
 public:
  explicit Simulator(const Options& o);

  /// Runs until a signal or "quit"; returns the process exit status.
  int Run();

 private:
  struct Pending {
    int64_t due_ms;
    std::string bytes;
    std::vector<std::string> logs;
  };

  BoardParams InitialParams();
  Board::LogFn Logger();
  int64_t NowUs() const;
  int64_t NowMs() const { return NowUs() / 1000; }

  void Log(std::string_view message);
  bool SetUpSignals();
  bool OpenPort();
  void AnnouncePort();

  /// Replaces the pty: the client sees its line hang up, and the alias leads to a fresh one.
  void Hangup();
  /// Takes the line away as an unplugged adapter does: the client's line hangs up and the alias
  /// is gone; after `replug_ms` (when above 0) Replug follows on its own. The board runs on.
  void Unplug(int64_t replug_ms);
  /// Ends an unplug: a fresh pty behind the same alias.
  void Replug();

  void Schedule(Reply reply, int64_t now);
  void SendDue(int64_t now);
  void WaitForWork(int64_t now);
  void ReadPort();
  /// Reads the control lines that have come on `*fd` into `*pending` and carries out each
  /// whole one; sets *fd to -1 at the end of its input.
  void ReadControl(int* fd, std::string* pending);
  bool OpenControlFifo();

  /// Carries out one control command and answers with "ctl <command>" or "ctl error ...".
  void Control(const std::string& line);

  Options opts_;
  std::chrono::steady_clock::time_point start_;
  std::string load_note_;
  Board board_;
  Pty pty_;
  std::string alias_;
  int signal_fd_ = -1;
  int stdin_fd_ = STDIN_FILENO;
  std::string stdin_line_;
  int fifo_fd_ = -1;
  bool made_fifo_ = false;
  std::string fifo_line_;
  bool unplugged_ = false;
  std::optional<int64_t> replug_at_ms_;
  // Armed by "unplug-at-read": the next parameter read unplugs the board for this long.
  std::optional<int64_t> unplug_at_read_ms_;
  std::vector<uint8_t> burst_;
  int64_t last_rx_ms_ = 0;
  std::deque<Pending> output_;
  bool quit_ = false;
  bool silent_ = opts_.silent;
  int64_t delay_ms_ = opts_.delay_ms;
  bool split_ = opts_.split;
  bool garbage_ = opts_.garbage;
  bool wrong_ack_ = opts_.wrong_ack;
};

}  // namespace vyr::sim
