// The user tokens that program supervision starts a program with on Windows,
// and the start with a given token; StartProcessAsConsoleUser joins them. The
// console query and the console's session id are parameters, so that the
// fallback can be exercised where every session query succeeds (Wine answers
// it with the caller's own token) and where the system has one session only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/os_handle.h"
#include "service/monitoring/program_ctrl.h"

namespace vyr {

/// Every running process that `name` names, in snapshot order, at most
/// `limit` of them (the rule of FindProcessId).
std::vector<uint32_t> FindProcessIds(const std::string& name, size_t limit);

/// The primary token of the user logged on in the active console session
/// (WTSGetActiveConsoleSessionId and WTSQueryUserToken, both looked up at run
/// time for each call), or kNoOsHandle when there is none. The caller closes it.
OsHandle ConsoleUserToken();

/// The id of the session attached to the console (WTSGetActiveConsoleSessionId,
/// looked up at run time), or kNoConsoleSession when none is or the system
/// cannot say.
uint32_t ConsoleSessionId();

/// The token of the first running process that `token_process_name` names
/// (several names may be given, separated by ',', tried in order; of each
/// name its processes in snapshot order) and that may serve
/// (TokenProcessSessionRefusal against `console_session`,
/// TokenProcessAccountRefusal), opened with the rights a start needs, or
/// kNoOsHandle, with a line in `refusals` for each process passed over.
/// The caller closes it.
OsHandle TokenProcessToken(const std::string& token_process_name, uint32_t console_session,
                           std::vector<std::string>* refusals);

/// Starts `command_line` with `token`: the program that ResolveWindowsProgram
/// finds (a refusal goes to `log`; a missing program is reported with the
/// system's code for a missing file) as the application name, the command
/// line it gives, the program's own folder as the current folder, the
/// user's environment block (the service's environment when the block
/// cannot be made), the interactive desktop "winsta0\default", no handles
/// inherited; the process is not waited for and its handles are closed at
/// once. On failure writes "CreateProcessAsUser fail, GetLastError = <code>"
/// to `log` and returns false. Does not close `token`.
bool StartProcessWithToken(const std::string& command_line, OsHandle token, const LogSink& log);

/// StartProcessAsConsoleUser with `console_token` in place of
/// ConsoleUserToken and `console_session` in place of ConsoleSessionId.
bool StartProcessAsConsoleUser(const std::string& command_line,
                               const std::string& token_process_name, const LogSink& log,
                               const std::function<OsHandle()>& console_token,
                               const std::function<uint32_t()>& console_session);

}  // namespace vyr
