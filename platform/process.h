// Starting other programs: command-line splitting, PATH search, a detached
// start that still reports whether the program could be executed, and a tool
// run with a time-out that captures its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vyr {

class WakeEvent;

/// Account numbers as the platform hands them out (uid and gid on Linux).
using UserId = uint32_t;
using GroupId = uint32_t;
/// A process number (the pid on Linux).
using ProcessId = uint32_t;
/// The highest process number the system hands out (a pid_t is signed).
#if defined(_WIN32)
inline constexpr ProcessId kHighestProcessId = UINT32_MAX;
#else
inline constexpr ProcessId kHighestProcessId = INT32_MAX;
#endif

/// Splits `command_line` into words with shell quoting and nothing else:
/// blanks (space, tab, newline) separate words; 'single quotes' keep every
/// character; "double quotes" keep every character except that a backslash
/// escapes a following ", \, $ or ` (before any other character it stays);
/// outside quotes a backslash keeps the next character (a backslash-newline
/// pair is removed). There is no expansion of any kind: $, *, ?, ~ and
/// the like are ordinary characters. Returns false on an unbalanced quote or a
/// trailing lone backslash; `words` then holds no result.
bool SplitCommandLine(const std::string& command_line, std::vector<std::string>* words);

/// The files to try, in order, for a program named `program`: the name itself
/// when it holds a '/', otherwise "<dir>/<program>" for each non-empty
/// directory of `path_value` (a PATH text; empty entries, which would mean
/// the current directory, are skipped on purpose). `path_value` null means
/// PATH is unset and a standard system list is searched.
std::vector<std::string> ExecCandidates(const std::string& program, const char* path_value);

/// The calling process's environment as "NAME=value" texts.
std::vector<std::string> CurrentEnvironment();

/// The identity a started program takes before it executes.
struct SpawnCredentials {
  UserId uid = 0;
  GroupId gid = 0;
  std::vector<GroupId> groups;  ///< supplementary groups
};

/// What to start and how.
struct SpawnRequest {
  std::vector<std::string> argv;  ///< argv[0] names the program (see ExecCandidates)
  std::vector<std::string> env;   ///< the program's whole environment; its PATH drives the search
  std::optional<SpawnCredentials> credentials;  ///< none: keep the service's identity
  std::string working_dir;  ///< the program's current folder; empty: the service's
};

/// Starts `request` detached from the caller and returns 0 once the program
/// has been executed, or the errno that prevented it (ENOENT for a program
/// found nowhere on the search path, EACCES when only non-executable
/// candidates were found, or the error of a failed fork, setgroups, setgid,
/// setuid or execve).
///
/// The program runs in a session of its own, with stdin, stdout and stderr on
/// /dev/null, no other descriptor of the service, an empty signal mask, default
/// signal dispositions, and `working_dir` (entered as the new identity) or
/// else the service's current directory. It is started by
/// a double fork: the intermediate child is reaped before this returns and the
/// program itself is adopted by init (or the nearest subreaper), so the caller
/// never has a child to wait for and none is left a zombie. A close-on-exec
/// pipe carries the program's exec errno back; end of file means it ran.
/// Between fork and exec only async-signal-safe calls are made, so this may be
/// called from any thread of a multithreaded process.
int SpawnDetached(const SpawnRequest& request);

/// A tool to run and wait for.
struct ToolRun {
  /// argv[0] names the program: searched on the caller's PATH when it holds
  /// no '/'. Run without a shell, with the caller's environment.
  std::vector<std::string> argv;
  /// true: stdout is captured; stdin and stderr are on /dev/null; the tool
  /// runs in a process group of its own that a kill reaches whole.
  /// false: the tool shares the caller's standard streams and process group
  /// (so that it may talk to the user at a terminal).
  bool capture_output = true;
  /// How long the tool may run before it is killed; negative: no limit.
  int64_t timeout_ms = -1;
  /// When this event is set the tool is killed at once; null: none.
  const WakeEvent* cancel = nullptr;
  /// Captured output beyond this many bytes is read and dropped.
  size_t output_limit = 64 * 1024;
  /// The identity the tool takes before it executes (capture_output only);
  /// none: the caller's.
  std::optional<SpawnCredentials> credentials;
  /// The tool's whole environment, whose PATH then drives the search
  /// (capture_output only); none: the caller's.
  std::optional<std::vector<std::string>> env;
};

/// How a tool run ended.
struct ToolResult {
  enum class End {
    kExited,     ///< exit_status holds its exit status
    kSignalled,  ///< ended by a signal of its own
    kTimedOut,   ///< killed after timeout_ms
    kCancelled,  ///< killed because `cancel` was set
    kNotStarted  ///< could not be started; error holds the errno
  };
  End end = End::kNotStarted;
  int exit_status = -1;
  int signal = 0;  ///< for kSignalled: the signal that ended it
  int error = 0;
  std::string output;  ///< the captured stdout, up to output_limit bytes

  /// True when the tool ran to its end with exit status 0.
  bool Succeeded() const { return end == End::kExited && exit_status == 0; }
};

/// Runs `run` and returns once the tool has ended (or was killed) and has
/// been reaped: no path leaves a child behind. A tool that cannot be
/// executed (also after taking `credentials`) ends as kNotStarted with the
/// errno; credentials or env without capture_output are EINVAL. Signals blocked in the caller
/// are unblocked in the tool, and every signal has its default disposition
/// there; no descriptor of the caller but the standard streams reaches it.
/// May be called from any thread.
ToolResult RunTool(const ToolRun& run);

/// The argv as one text for messages ("systemctl enable x.service").
std::string CommandText(const std::vector<std::string>& argv);

}  // namespace vyr
