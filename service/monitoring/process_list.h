// The process list: finding a running process by its executable name, and
// what /proc tells about a process (owner, environment). On Linux every
// function reads the process folders under `proc_root`, so that tests can hand
// it a folder of their own; on Windows the system's process snapshot is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace vyr {

/// The file-name part of an executable text: what follows its last '/' (on
/// Windows its last '\\', '/' or ':'), or the whole text when it holds none.
std::string FileNamePart(const std::string& exe_text);

/// True when `a` and `b` are equal with the letters a-z and A-Z taken as
/// equal; every other byte (including those of non-ASCII letters) must be
/// the same.
bool AsciiCaseEqual(const std::string& a, const std::string& b);

/// True when a process whose executable text is `exe_text` matches `name`:
/// its file-name part equals `name`, or the whole text does (AsciiCaseEqual).
bool ProcessNameMatches(const std::string& exe_text, const std::string& name);

#if !defined(_WIN32)

/// The system's process folder.
inline constexpr const char* kProcRoot = "/proc";

/// The executable text of process `pid` under `proc_root`: the target of
/// its "exe" link (a full path, without a trailing " (deleted)"), else its
/// argv[0], else its command name; empty when the process is gone.
std::string ProcessExeText(uint32_t pid, const std::string& proc_root = kProcRoot);

/// The script that process `pid` under `proc_root` runs, as its command line
/// names it; empty when it runs none. A process runs a script when the first
/// of its arguments that is no option (does not begin with '-') follows an
/// interpreter: either its executable is a shell or script interpreter
/// (sh, dash, bash, zsh, ksh, mksh, fish, busybox, python, perl, ruby, node,
/// php, lua, tclsh, wish; a version suffix such as "3.11" is ignored), or
/// the kernel started it for the script's "#!" line, which names the
/// process after the script (its first 15 bytes).
std::string ProcessScriptText(uint32_t pid, const std::string& proc_root = kProcRoot);

/// True when some running process matches `name` (see ProcessNameMatches
/// and FindProcessId).
bool IsProcessRunning(const std::string& name, const std::string& proc_root = kProcRoot);

/// The id of the first process matching `name` in ascending id order, or 0.
/// A process matches by its executable text, and one that runs a script also
/// by the script's text (ProcessScriptText): a script is known by its own
/// name, not by its interpreter's.
/// Processes that have exited but were not yet reaped (zombies) are passed
/// over: they no longer run.
uint32_t FindProcessId(const std::string& name, const std::string& proc_root = kProcRoot);

/// Process ids present under `proc_root`, ascending.
std::vector<uint32_t> ListProcessIds(const std::string& proc_root);

/// Real uid and gid of a process: from its status, else the owner of its
/// folder; empty when it is gone.
std::optional<std::pair<UserId, GroupId>> ProcessOwner(uint32_t pid, const std::string& proc_root);

/// The environment of a process as "NAME=value" texts; empty when it cannot
/// be read.
std::vector<std::string> ProcessEnvironment(uint32_t pid, const std::string& proc_root);

#else

/// True when some running process matches `name` (see FindProcessId).
bool IsProcessRunning(const std::string& name);

/// The id of the first process matching `name` in the order of the system's
/// process snapshot, or 0. A process matches by the executable text of its
/// snapshot entry, and one that runs a script also by the script's text: a
/// script is known by its own name, not by its interpreter's (see
/// win/command_line.h for the interpreters and how the script is found).
uint32_t FindProcessId(const std::string& name);

#endif

}  // namespace vyr
