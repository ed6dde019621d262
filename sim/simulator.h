// The simulator: a Board on a pseudo terminal, with the transport faults, the control commands
// on standard input and one output line per event.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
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

  void Schedule(Reply reply, int64_t now);
  void SendDue(int64_t now);
  void WaitForWork(int64_t now);
  void ReadPort();
  void ReadStdin();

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
