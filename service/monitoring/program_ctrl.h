// Starting the supervised program as the user at the console. Finding the
// program among the running processes is in process_list.h.
#pragma once

#include <functional>
#include <string>

namespace vyr {

/// Receives one log line.
using LogSink = std::function<void(const std::string&)>;

/// Starts `command_line` as the user logged on at the console, with the
/// user's environment and desktop, and does not wait for it. On Windows the
/// command line has no application name (its first word names the program,
/// found by the system's search rules); the token is the active console
/// session's user's, else that of the first running process that
/// `token_process_name` names (FindProcessId; several names may be given,
/// separated by ',', tried in order); the program gets the user's own
/// environment and the interactive desktop and the service's current
/// directory. On Linux see linux/session_user.h: the user of the seat's
/// active session, else the owner of the token process. Returns false
/// without a log line when no user can be had; writes
/// "CreateProcessAsUser fail, GetLastError = <code>" to `log` and returns
/// false when the system does not create the process.
bool StartProcessAsConsoleUser(const std::string& command_line,
                               const std::string& token_process_name, const LogSink& log);

}  // namespace vyr
