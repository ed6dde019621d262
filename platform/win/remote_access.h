// The parts of the dial-up module on Windows that tests reach one by one: the
// remote-access library under another file name (a stand-in that lists a
// phone book of the test's own; Wine has none), the connection look-up, the
// tool's path and its command line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/dialup.h"

namespace vyr {

/// The entry names of the default phone book in the order the system
/// returns them (UTF-8), read with RasEnumEntriesW of `library`, a file in
/// the system folder. When the buffer for the entries cannot be had,
/// `out_of_memory` is called and the list is empty.
std::vector<std::string> RasEntryNames(const std::function<void()>& out_of_memory,
                                       const char* library);

/// Looks the entry up among the system's dial-up connections
/// (RasEnumConnectionsW of rasapi32.dll, loaded from the system folder for
/// the call); names compare as the phone book does, ignoring ASCII case.
/// kUnknown when the library or the function is missing or the call fails.
DialUpState RasEntryState(const std::string& entry_name);

/// The rasdial.exe that LaunchDialUp starts: the one in the system folder
/// (GetSystemDirectoryW), which only administrators change; the search
/// path plays no part. In tests the program SetRasdialForTesting named.
std::string RasdialPath();

/// Makes RasdialPath give `program` (a full path) in place of the system's
/// tool; empty gives the system's again. Only tests call it.
void SetRasdialForTesting(const std::string& program);

/// The command line that passes `entry_name` to `program` as its one
/// argument: both quoted, the backslashes that end the name doubled so that
/// they do not escape the closing quote. Empty for a name holding a double
/// quote, which no quoting can keep one argument for every program.
std::string RasdialCommandLine(const std::string& program, const std::string& entry_name);

}  // namespace vyr
