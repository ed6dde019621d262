// Windows command lines of running processes, and the script that a process
// run by an interpreter runs: what the process list's name rule reads on
// Windows beside the snapshot's executable names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vyr {

/// Splits a command line into its arguments the way the C runtime's start-up
/// code does: blanks (space, tab) separate arguments outside double quotes;
/// the first argument, the program, ends at its closing quote or the first
/// blank and takes backslashes as they are; in the others 2n backslashes
/// before a quote give n backslashes and the quote opens or closes a quoted
/// part, 2n+1 give n backslashes and a literal quote, "" inside a quoted part
/// gives a literal quote, and other backslashes stay as they are.
std::vector<std::string> SplitWindowsCommandLine(const std::string& command_line);

/// The script that a process whose executable text is `exe_text` runs, as
/// its command line `command_line` names it; empty when it runs none. The
/// interpreters, by the file name of their executable (any letter case, the
/// ".exe" and a version suffix such as "3.11" taken off), and how each names
/// its script:
/// - cmd: the first argument after the options (which begin with '/'), as
///   in "cmd.exe /c job.bat";
/// - wscript, cscript: the first argument that does not begin with '/'
///   (their own options begin with "//");
/// - powershell, pwsh: the value of -File (also -f), else the first argument
///   that is no option and no option's value; none after -Command or
///   -EncodedCommand, which run a command, not a file;
/// - python, pythonw, py, pyw: the first argument that is no option and no
///   option's value (-W, -X); none after -c, -m or a lone "-".
std::string ScriptOfCommandLine(const std::string& exe_text, const std::string& command_line);

/// The command line of process `pid` as the process received it (UTF-8);
/// empty when the process is gone or cannot
/// be read (another user's protected process, or a 64-bit process read by a
/// 32-bit one on a system older than Windows 8.1).
std::string ProcessCommandLine(uint32_t pid);

}  // namespace vyr
