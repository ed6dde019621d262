// The decisions behind starting the supervised program on Windows, kept
// apart from the system calls so that both builds test them: which process
// may lend its token when the console session gives none, and which file a
// command line starts, from which folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vyr {

/// The console session id that says no session is attached to the console.
inline constexpr uint32_t kNoConsoleSession = 0xFFFFFFFF;

/// Why the token of process `pid`, found under the name `name`, may not
/// start the supervised program, as a log line; empty when it may. The
/// process must run in the console's session (`console_session`; none is
/// attached when it is kNoConsoleSession); `process_session` is empty when
/// the system does not tell. A process of another session (a remote
/// desktop's, a user's who switched away) would start the program for
/// someone who is not at the console.
std::string TokenProcessSessionRefusal(const std::string& name, uint32_t pid,
                                       uint32_t console_session,
                                       std::optional<uint32_t> process_session);

/// Why the token of process `pid`, found under the name `name`, whose user
/// is `user_sid` (a SID as text, "S-1-5-..."), may not start the supervised
/// program, as a log line; empty when it may. The user must be a person's
/// account: the system's own accounts (LocalSystem, LocalService,
/// NetworkService), service accounts (S-1-5-80-...), and the window
/// manager's and font driver's accounts (S-1-5-90-..., S-1-5-96-...) would
/// give the program rights that nobody at the console has. An empty SID
/// (the token's user could not be read) is refused too.
std::string TokenProcessAccountRefusal(const std::string& name, uint32_t pid,
                                       const std::string& user_sid);

/// How a Windows command line names the program that it starts.
struct WindowsProgram {
  /// The program file's full path; empty when none is started.
  std::string application;
  /// Its folder: the program's current folder.
  std::string folder;
  /// The command line to pass: the program's full path in double quotes,
  /// then the arguments as they were written.
  std::string command_line;
  /// Why the command line is refused, as a log line; empty when the program
  /// is found, and when it is not found (which the system's code for a
  /// missing file reports).
  std::string refusal;
};

/// The program that `command_line` starts, found without the system's
/// search (which tries the shortest reading of an unquoted path with
/// blanks first, and looks in the current folder and along PATH):
/// - a program path in double quotes is that path;
/// - an unquoted one is read at every blank: the readings are the texts up
///   to a blank, or the whole line; where some end in ".exe" or ".com"
///   (the text says where the name ends), only those. Exactly one reading
///   may name an existing file, and that one is the program. When several
///   do, as "C:\Program Files\Kiosk\kiosk" does beside a planted
///   "C:\Program.exe", the line is refused as ambiguous: only quoting says
///   which was meant;
/// - a path is a full one (a drive and a separator, or a network path); a
///   bare file name (no separator, no drive) is taken from `system_folder`;
///   any other (relative to the current folder or drive) is refused;
/// - a path that names no file is tried with ".exe" added when its file
///   name has no extension, as the system does.
/// `is_file` tells whether a path names an existing file (not a folder).
WindowsProgram ResolveWindowsProgram(const std::string& command_line,
                                     const std::string& system_folder,
                                     const std::function<bool(const std::string&)>& is_file);

}  // namespace vyr
