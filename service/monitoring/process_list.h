// The process list: finding a running process by its executable name. On
// Linux the process folders of /proc are read (linux/process_folders.h also
// tells a process's owner and environment, from a folder a test may hand
// in); on Windows the system's process snapshot.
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

/// True when some running process matches `name` (see FindProcessId).
bool IsProcessRunning(const std::string& name);

/// The id of the first process matching `name`, or 0. A process matches by
/// its executable text, and one that runs a script also by the script's
/// text: a script is known by its own name, not by its interpreter's. On
/// Linux the processes are taken in ascending id order (see
/// linux/process_folders.h); on Windows in the order of the system's process
/// snapshot (see win/command_line.h for the interpreters and how the script
/// is found).
uint32_t FindProcessId(const std::string& name);

}  // namespace vyr
