// The user tokens that program supervision starts a program with on Windows,
// and the start with a given token; StartProcessAsConsoleUser joins them. The
// console query is a parameter so that the fallback can be exercised where
// every session query succeeds (Wine answers it with the caller's own token).
#pragma once

#include <functional>
#include <string>

#include "platform/os_handle.h"
#include "service/monitoring/program_ctrl.h"

namespace vyr {

/// The primary token of the user logged on in the active console session
/// (WTSGetActiveConsoleSessionId and WTSQueryUserToken, both looked up at run
/// time for each call), or kNoOsHandle when there is none. The caller closes it.
OsHandle ConsoleUserToken();

/// The token of the first running process that `token_process_name` names
/// (FindProcessId; several names may be given, separated by ',', tried in
/// order), opened with the rights a start needs, or kNoOsHandle. The caller
/// closes it.
OsHandle TokenProcessToken(const std::string& token_process_name);

/// Starts `command_line` with `token`: the user's environment block
/// (the service's environment when the block cannot be made), the interactive
/// desktop "winsta0\default", the service's current folder, no handles
/// inherited; the process is not waited for and its handles are closed at
/// once. On failure writes "CreateProcessAsUser fail, GetLastError = <code>"
/// to `log` and returns false. Does not close `token`.
bool StartProcessWithToken(const std::string& command_line, OsHandle token, const LogSink& log);

/// StartProcessAsConsoleUser with `console_token` in place of
/// ConsoleUserToken.
bool StartProcessAsConsoleUser(const std::string& command_line,
                               const std::string& token_process_name, const LogSink& log,
                               const std::function<OsHandle()>& console_token);

}  // namespace vyr
