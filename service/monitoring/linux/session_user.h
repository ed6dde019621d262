// Starting the supervised program as the user at the console on Linux: who
// that user is, the environment of the user's session, and the start itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "service/monitoring/linux/process_folders.h"
#include "service/monitoring/program_ctrl.h"

namespace vyr {

/// The user a program is started for.
struct SessionUser {
  UserId uid = 0;
  GroupId gid = 0;  ///< used when the user has no account entry
  /// A process of the user's desktop session whose environment supplies the
  /// session's variables; 0 when none is known.
  ProcessId session_process = 0;
};

/// What the login manager says of the console, seat "seat0".
struct SeatAnswer {
  /// The login manager answered: seat0 has an active session (a user's, or
  /// a login screen's). False where no login manager runs (its library or
  /// its record of seat0 is missing) or the seat has no active session.
  bool answered = false;
  /// The user of that session, with a process of it (preferring one that
  /// has a display variable); empty when it is not a user's session.
  std::optional<SessionUser> user;
};
SeatAnswer ActiveSeat(const std::string& proc_root = kProcRoot);

/// Whether the token process may stand for the console after `seat`: only
/// where the login manager did not answer. A login screen on the seat (an
/// answer without a user) means nobody is at the console.
inline bool TokenProcessMayStandForTheConsole(const SeatAnswer& seat) {
  return !seat.user && !seat.answered;
}

/// ActiveSeat().user.
std::optional<SessionUser> ActiveSeatUser(const std::string& proc_root = kProcRoot);

/// Why process `pid`, found under the name `name`, whose control groups
/// /proc/PID/cgroup lists as `cgroup`, may not name the user a program is
/// started for, as a log line; empty when it may. A process in a login
/// session or in a user's own service manager (under /user.slice/) was
/// started by that user, from anywhere (a remote login too): only a
/// process the system started (an administrator's unit that runs the
/// kiosk's display, say) stands for the console when the login manager
/// names nobody.
std::string TokenProcessPlaceRefusal(const std::string& name, ProcessId pid,
                                     const std::string& cgroup);

/// The owner (real uid and gid) of the first process named
/// `token_process_name` (of each name its processes in ascending id order,
/// see FindProcessIds) that TokenProcessPlaceRefusal does not refuse; that
/// process is the session process. The text may name several executables
/// separated by ',' (the default names the session processes of the common
/// desktops); they are tried in order. Empty when no such process runs; a
/// line for each process passed over goes to `refusals`.
std::optional<SessionUser> TokenProcessUser(const std::string& token_process_name,
                                            const std::string& proc_root = kProcRoot,
                                            std::vector<std::string>* refusals = nullptr);

/// The environment for a program started for `user`: the service's own,
/// with HOME, USER, LOGNAME, XDG_RUNTIME_DIR, DISPLAY, WAYLAND_DISPLAY,
/// XAUTHORITY and DBUS_SESSION_BUS_ADDRESS replaced by those of the user's
/// session. They are read from `user.session_process` when it has a display
/// variable, else from any process of the user that has one, else from
/// `user.session_process` as it is. HOME, USER and LOGNAME the session does
/// not give come from the account entry, XDG_RUNTIME_DIR from /run/user/UID
/// when that exists.
std::vector<std::string> SessionEnvironment(const SessionUser& user,
                                            const std::string& proc_root = kProcRoot);

/// The folder of the users' runtime folders (/run/user/UID).
inline constexpr const char* kUserRuntimeRoot = "/run/user";

/// How long the user's service manager may take to start the program.
inline constexpr int64_t kUserManagerTimeoutMs = 15000;

/// The socket of `uid`'s own service manager (RUNTIME_ROOT/UID/systemd/private)
/// when it listens there; empty when the user has none.
std::string UserManagerSocket(UserId uid, const std::string& runtime_root = kUserRuntimeRoot);

/// The name of the transient unit that runs `program` (a path or a file
/// name): "app-vyr_lumo-<file name>@<instance>.service", each character of the
/// file name other than ASCII letters, digits, '_', '.' and '-' written as '_'.
std::string TransientUnitName(const std::string& program, uint64_t instance);

/// Starts `command_line` (split by SplitCommandLine, no shell) as `user`:
/// the program by its full path, found on the service's PATH when a bare
/// name is given (a path relative to a folder is refused with a log line),
/// in the program's own folder as its current folder. Where the user has a
/// service manager of its own (UserManagerSocket), the program runs there
/// as a transient service unit (TransientUnitName), with the manager's
/// environment, started by systemd-run as the user; when the manager does
/// not start it, a line says why and the direct start follows. The direct
/// start: the user's uid, primary group and supplementary groups, the
/// environment of SessionEnvironment; the program is not waited for and
/// leaves no child behind.
/// Returns true once the program has been started; otherwise writes
/// "CreateProcessAsUser fail, GetLastError = <errno>" to `log` and returns
/// false (EINVAL, 22, for an empty or unbalanced command line or a relative
/// program path; ENOENT, 2, for a program that does not exist; EACCES, 13,
/// for one that is not executable or a folder the user may not enter).
bool StartProcessAsUser(const std::string& command_line, const SessionUser& user,
                        const LogSink& log, const std::string& proc_root = kProcRoot,
                        const std::string& runtime_root = kUserRuntimeRoot);

/// Starts `command_line` as the console user: the user of ActiveSeat();
/// where the login manager cannot say (no login manager, no active session
/// on seat0), the user of TokenProcessUser(token_process_name); a login
/// screen on seat0 means nobody. Returns false when no user is had, with a
/// line for each token process passed over; otherwise as
/// StartProcessAsUser. The portable StartProcessAsConsoleUser uses the
/// system's folders.
bool StartProcessAsConsoleUser(const std::string& command_line,
                               const std::string& token_process_name, const LogSink& log,
                               const std::string& proc_root, const std::string& runtime_root);

}  // namespace vyr
