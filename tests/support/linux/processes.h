// The Linux-only part of the test support: child processes with their
// output, the processes of a program, a pty pair with a board played by hand
// from its master side, and a service manager's notification socket.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/thread.h"
#include "tests/support/test_support.h"

namespace vyr::test {

#ifdef VYR_BIN_DIR
/// The programs under test, as built for this test run.
inline const std::string kVyrLs = VYR_BIN_DIR "/vyr_ls";
inline const std::string kSim = VYR_BIN_DIR "/vyr_lumo_sim";
#endif

/// Copies the program at `from` to `to` (mode 0755) and returns `to`: a
/// program of a name of the test's choosing.
std::string CopyOfProgram(const std::string& from, const std::string& to);

/// Runs argv (searched on PATH, no shell) with its output discarded and
/// waits for it; its exit status, 128 when a signal ended it, or 127 when it
/// cannot run.
int RunQuietly(const std::vector<std::string>& argv);

/// The ids of the running processes whose executable is `exe_path`.
std::vector<pid_t> ProcessesOf(const std::string& exe_path);

/// A child process with its standard output and error collected as lines
/// by a reader thread. Killed (SIGKILL) and reaped on destruction if still
/// running.
class Child {
 public:
  /// How the child is started beyond its argv.
  struct Options {
    std::map<std::string, std::string> env;  ///< variables added to (or replacing) the test's
    bool clean_env = false;                  ///< true: `env` is the whole environment
    std::optional<uid_t> uid;                ///< identity taken before exec (needs root);
    std::optional<gid_t> gid;                ///< supplementary groups are dropped with it
    int stderr_fd = -1;  ///< where standard error goes; -1: collected with the output
  };

  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// Starts argv[0] (a path) with extra environment variables; standard
  /// input is a pipe kept open (see SendLine). Standard error goes to
  /// `stderr_fd` when one is given, else it is collected with the output.
  /// False when it cannot start.
  bool Start(const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env = {}, int stderr_fd = -1);
  bool Start(const std::vector<std::string>& argv, const Options& options);

  /// Writes a line to the child's standard input.
  void SendLine(const std::string& line);
  /// Closes the child's standard input.
  void CloseInput();

  /// Sends a signal.
  void Signal(int sig);

  /// Waits for the child to exit and for its output to end (so Lines() is
  /// complete); returns its exit status (or 128 + signal), -1 when it is
  /// still running after `timeout`.
  int Wait(milliseconds timeout);

  bool Running();
  pid_t pid() const { return pid_; }

  /// Output lines so far (stdout and stderr interleaved as they arrive).
  std::vector<std::string> Lines();

  /// Waits for a line containing `text`, among lines from index `from` on;
  /// returns its index or -1 after the timeout.
  int WaitForLine(const std::string& text, milliseconds timeout, size_t from = 0);

  /// As WaitForLine, for the first line from `from` on that `match` takes.
  int WaitForLineWhere(const std::function<bool(const std::string&)>& match, milliseconds timeout,
                       size_t from = 0);

 private:
  void Reader(int fd);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool reaped_ = false;
  bool output_ended_ = false;  // guarded by mutex_
  int status_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

using Bytes = std::vector<uint8_t>;

/// The bytes of a text.
inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

/// A real pty pair; the code under test opens the slave as its serial port.
class PtyPair {
 public:
  PtyPair();
  ~PtyPair() { CloseMaster(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0 && !slave_path_.empty(); }
  int master() const { return master_; }
  const std::string& slave_path() const { return slave_path_; }

  void CloseMaster();

  /// Writes `bytes` to the master; true when all went.
  bool Send(const Bytes& bytes);

  /// Reads from the master until `count` bytes came or timeout_ms passed.
  Bytes Receive(size_t count, int timeout_ms);

 private:
  int master_ = -1;
  std::string slave_path_;
};

/// The board's answer to one frame: bytes sent after delay_ms; no bytes, no
/// answer.
struct BoardReply {
  Bytes bytes;
  int delay_ms = 0;
};

/// Plays the board on the master side: splits what the host writes into
/// frames ("VYR" + code, 7 more bytes after code 0x30) and answers each with
/// the reply that `answer` gives for it and its index.
class Board : public Thread {
 public:
  using Answer = std::function<BoardReply(const Bytes& frame, int index)>;

  Board(PtyPair& pty, Answer answer) : pty_(pty), answer_(std::move(answer)) {}
  ~Board() override;

  std::vector<Bytes> Frames();

  /// True once at least n frames came, within timeout_ms.
  bool WaitForFrames(size_t n, int timeout_ms);

 protected:
  void Execute() override;

 private:
  PtyPair& pty_;
  Answer answer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Bytes> frames_;
};

/// A service manager's notification socket (what NOTIFY_SOCKET names): keeps
/// every message the service sends and the times its keep-alives came.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return fd_ >= 0; }

  /// Takes messages until `done` holds or `timeout` passes.
  bool ReceiveUntil(const std::function<bool()>& done, milliseconds timeout);

  /// Longest time between two keep-alives from `since` on.
  milliseconds LongestGap(Clock::time_point since) const;

  std::vector<std::string> messages;
  std::vector<Clock::time_point> keepalives;  ///< arrival of each "WATCHDOG=1"

 private:
  int fd_ = -1;
};

}  // namespace vyr::test
