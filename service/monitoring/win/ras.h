// The parts of the dial-up launch on Windows that tests reach one by one: the
// dial-up API's view of an entry (Wine has no phone book, so tests hand in
// their own), the tool's path and its command line.
#pragma once

#include <functional>
#include <string>

#include "service/monitoring/dial.h"

namespace vyr {

/// What the dial-up API says of a phone-book entry.
enum class EntryState {
  kConnected,     ///< a connection of the entry is listed
  kNotConnected,  ///< the API answered and none is
  kUnknown,       ///< no dial-up API (library or function missing) or it failed
};

/// Looks the entry up among the system's dial-up connections
/// (RasEnumConnectionsW of rasapi32.dll, loaded from the system folder for
/// the call); names compare as the phone book does, ignoring ASCII case.
EntryState RasEntryState(const std::string& entry_name);

/// The rasdial.exe that DialConnection starts: the first found in a folder of
/// `path_value` (a PATH text) given as a full path (a drive letter and a
/// backslash, or a network path); relative entries, which would depend on
/// the current folder, are skipped. Else the one in `system_folder`.
std::string RasdialPath(const std::string& path_value, const std::string& system_folder);

/// The command line that passes `entry_name` to `program` as its one
/// argument: both quoted, the backslashes that end the name doubled so that
/// they do not escape the closing quote. Empty for a name holding a double
/// quote, which no quoting can keep one argument for every program.
std::string RasdialCommandLine(const std::string& program, const std::string& entry_name);

/// DialConnection with `entry_state` in place of RasEntryState.
bool DialConnection(const std::string& connection_name, const LogSink& log,
                    const std::function<EntryState(const std::string&)>& entry_state);

}  // namespace vyr
