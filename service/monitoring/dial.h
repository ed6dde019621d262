// Bringing the Internet connection up by launching the system's connection
// tool with the name of a configured connection.
#pragma once

#include <string>

#include "service/settings.h"

namespace vyr {

/// Launches `nmcli connection up id <connection_name>` without waiting for
/// it: the name is exactly one argument whatever characters it holds (no
/// shell is involved), the tool is searched on the service's PATH and gets
/// the service's environment. True once the tool has been executed, even if
/// the connection later fails to come up; false when it cannot be started
/// (not found, not executable, no resources). Writes no log; the tool is not
/// followed and leaves no child behind.
bool DialConnection(const std::string& connection_name);

/// DialConnection of `settings.connection_name`; the record is a copy.
bool DialConnection(TParamRec settings);

}  // namespace vyr
