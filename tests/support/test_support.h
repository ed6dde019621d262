// The tests' support core, the same on both systems: temporary folders,
// files and the log's lines, environment overrides and waits on a condition
// with a deadline. What only one system has (child processes and ptys on
// Linux, for one) lies in linux/ and win/.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/support/timing_slack.h"

namespace vyr::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// A fresh folder under the system's temporary folder (on Linux under /tmp,
/// mode 0755), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + kPathSeparator + name; }

 private:
  std::string path_;
};

/// Writes text to a file, replacing it, creating its folders; on Linux with
/// the permissions `mode` (Windows has none of that kind).
void WriteFile(const std::string& path, const std::string& text, int mode = 0644);

/// The whole file; nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

/// The lines of a file without their line ends (LF or CR LF); none when it
/// cannot be read.
std::vector<std::string> ReadLines(const std::string& path);

/// Counts lines of `lines` containing `text`.
int CountContaining(const std::vector<std::string>& lines, const std::string& text);

/// Index of the first line containing `text` at or after `from`, or -1.
int FindLine(const std::vector<std::string>& lines, const std::string& text, size_t from = 0);

/// Index of the n-th (1-based) line containing `text`, or -1.
int NthLine(const std::vector<std::string>& lines, const std::string& text, int n);

/// Sets (or, with nullopt, removes) one environment variable for the
/// object's lifetime and puts the old state back afterwards. On Windows both
/// the process's environment and the C runtime's copy change, and an empty
/// value removes the variable there (the runtime keeps no empty ones).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  /// Changes the value again; the destructor still restores the first one.
  void Set(const std::optional<std::string>& value);

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// Checks `condition` every `pace` until it holds (true) or `timeout` passes
/// (false). A condition that reads whole files or starts programs takes a
/// slower pace, so that the checks do not crowd out the code under test.
bool WaitUntil(const std::function<bool()>& condition, milliseconds timeout = milliseconds(10000),
               milliseconds pace = milliseconds(5));

/// A Linux path (a build folder's) as Wine's drive Z: shows it; any other
/// path with its slashes turned into backslashes.
std::string WindowsPath(const std::string& path);

}  // namespace vyr::test
