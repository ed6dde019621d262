// Supervision of one user program: finding a running process by its
// executable name, and starting a command line as the user at the console.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vyr {

/// Receives one log line.
using LogSink = std::function<void(const std::string&)>;

/// The file-name part of an executable text: what follows its last '/', or
/// the whole text when it holds none.
std::string FileNamePart(const std::string& exe_text);

/// True when `a` and `b` are equal with the letters a-z and A-Z taken as
/// equal; every other byte (including those of non-ASCII letters) must be
/// the same.
bool AsciiCaseEqual(const std::string& a, const std::string& b);

/// True when a process whose executable text is `exe_text` matches `name`:
/// its file-name part equals `name`, or the whole text does (AsciiCaseEqual).
bool ProcessNameMatches(const std::string& exe_text, const std::string& name);

/// The executable text of process `pid` under `proc_root`: the target of
/// its "exe" link (a full path, without a trailing " (deleted)"), else its
/// argv[0], else its command name; empty when the process is gone.
std::string ProcessExeText(uint32_t pid, const std::string& proc_root = "/proc");

/// The script that process `pid` under `proc_root` runs, as its command line
/// names it; empty when it runs none. A process runs a script when the first
/// of its arguments that is no option (does not begin with '-') follows an
/// interpreter: either its executable is a shell or script interpreter
/// (sh, dash, bash, zsh, ksh, mksh, fish, busybox, python, perl, ruby, node,
/// php, lua, tclsh, wish; a version suffix such as "3.11" is ignored), or
/// the kernel started it for the script's "#!" line, which names the
/// process after the script (its first 15 bytes).
std::string ProcessScriptText(uint32_t pid, const std::string& proc_root = "/proc");

/// True when some running process matches `name` (see ProcessNameMatches
/// and FindProcessId).
bool IsProcessRunning(const std::string& name, const std::string& proc_root = "/proc");

/// The id of the first process matching `name` in ascending id order, or 0.
/// A process matches by its executable text, and one that runs a script also
/// by the script's text (ProcessScriptText): a script is known by its own
/// name, not by its interpreter's.
/// Processes that have exited but were not yet reaped (zombies) are passed
/// over: they no longer run.
uint32_t FindProcessId(const std::string& name, const std::string& proc_root = "/proc");

/// The user a program is started for.
struct SessionUser {
  uid_t uid = 0;
  gid_t gid = 0;  ///< used when the user has no account entry
  /// A process of the user's desktop session whose environment supplies the
  /// session's variables; 0 when none is known.
  pid_t session_process = 0;
};

/// The user of the active session on seat "seat0" as the login manager
/// reports it, with a process of that session (preferring one that has a
/// display variable). Empty when there is no such session or when it is not
/// a user's session (a login screen).
std::optional<SessionUser> ActiveSeatUser();

/// The owner (real uid and gid) of the first process named
/// `token_process_name` (FindProcessId); that process is the session process.
/// The text may name several executables separated by ',' (the default names
/// the session processes of the common desktops); they are tried in order.
/// Empty when no such process runs.
std::optional<SessionUser> TokenProcessUser(const std::string& token_process_name,
                                            const std::string& proc_root = "/proc");

/// The environment for a program started for `user`: the service's own,
/// with HOME, USER, LOGNAME, XDG_RUNTIME_DIR, DISPLAY, WAYLAND_DISPLAY,
/// XAUTHORITY and DBUS_SESSION_BUS_ADDRESS replaced by those of the user's
/// session. They are read from `user.session_process` when it has a display
/// variable, else from any process of the user that has one, else from
/// `user.session_process` as it is. HOME, USER and LOGNAME the session does
/// not give come from the account entry, XDG_RUNTIME_DIR from /run/user/UID
/// when that exists.
std::vector<std::string> SessionEnvironment(const SessionUser& user);

/// Starts `command_line` (split by SplitCommandLine, searched on PATH, no
/// shell) as `user`: the user's uid, primary group and supplementary groups,
/// the environment of SessionEnvironment, the service's current directory.
/// The program is not waited for and leaves no child behind. Returns true
/// once it has been executed; otherwise writes
/// "CreateProcessAsUser fail, GetLastError = <errno>" to `log` and returns
/// false (EINVAL, 22, for an empty or unbalanced command line; ENOENT, 2, for
/// a program that does not exist).
bool StartProcessAsUser(const std::string& command_line, const SessionUser& user,
                        const LogSink& log);

/// Starts `command_line` as the console user: the user of ActiveSeatUser(),
/// else of TokenProcessUser(token_process_name). Returns false without a log
/// line when neither gives a user; otherwise as StartProcessAsUser.
bool StartProcessAsConsoleUser(const std::string& command_line,
                               const std::string& token_process_name, const LogSink& log);

}  // namespace vyr
