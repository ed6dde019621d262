// What the process folders of /proc tell on Linux: a process's executable
// and script, its owner and environment. Every function reads the folders
// under `proc_root`, so that tests can hand it a folder of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "service/monitoring/process_list.h"

namespace vyr {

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

/// IsProcessRunning of the processes under `proc_root`.
bool IsProcessRunning(const std::string& name, const std::string& proc_root);

/// The id of the first process matching `name` in ascending id order, or 0.
/// A process matches by its executable text, and one that runs a script also
/// by the script's text (ProcessScriptText): a script is known by its own
/// name, not by its interpreter's.
/// Processes that have exited but were not yet reaped (zombies) are passed
/// over: they no longer run.
uint32_t FindProcessId(const std::string& name, const std::string& proc_root);

/// Every process matching `name` (the rule of FindProcessId) in ascending id
/// order, at most `limit` of them.
std::vector<uint32_t> FindProcessIds(const std::string& name, const std::string& proc_root,
                                     size_t limit);

/// Process ids present under `proc_root`, ascending.
std::vector<uint32_t> ListProcessIds(const std::string& proc_root);

/// Real uid and gid of a process: from its status, else the owner of its
/// folder; empty when it is gone.
std::optional<std::pair<UserId, GroupId>> ProcessOwner(uint32_t pid, const std::string& proc_root);

/// The environment of a process as "NAME=value" texts; empty when it cannot
/// be read.
std::vector<std::string> ProcessEnvironment(uint32_t pid, const std::string& proc_root);

}  // namespace vyr
