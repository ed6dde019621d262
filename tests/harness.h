// Helpers for tests that run the real programs: temporary folders, child
// processes whose output is collected line by line, and waits on conditions
// with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyr::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Writes text to a file, replacing it.
void WriteFile(const std::string& path, const std::string& text);
/// The whole file, or empty text when it cannot be read.
std::string ReadFile(const std::string& path);
/// The lines of a file (without their line ends).
std::vector<std::string> ReadLines(const std::string& path);

/// Polls `condition` every 10 ms until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition, milliseconds timeout);

/// A child process with its standard output and error collected as lines
/// by a reader thread. Killed (SIGKILL) and reaped on destruction if still
/// running.
class Child {
 public:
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

  /// Writes a line to the child's standard input.
  void SendLine(const std::string& line);

  /// Sends a signal.
  void Signal(int sig);

  /// Waits for the child to exit and for its output to end (so Lines() is complete); returns
  /// its exit status (or 128 + signal), -1 when it is still running after `timeout`.
  int Wait(milliseconds timeout);

  bool Running();
  pid_t pid() const { return pid_; }

  /// Output lines so far (stdout and stderr interleaved as they arrive).
  std::vector<std::string> Lines();

  /// Waits for a line containing `text`, among lines from index `from` on;
  /// returns its index or -1 after the timeout.
  int WaitForLine(const std::string& text, milliseconds timeout, size_t from = 0);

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

/// Counts lines of `lines` containing `text`.
int CountContaining(const std::vector<std::string>& lines, const std::string& text);

/// Index of the first line containing `text` at or after `from`, or -1.
int FindLine(const std::vector<std::string>& lines, const std::string& text, size_t from = 0);

}  // namespace vyr::test
