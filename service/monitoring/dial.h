// Bringing the Internet connection up by launching the system's connection
// tool with the name of a configured connection.
#pragma once

#include <string>

#include "settings/settings.h"

namespace vyr {

/// What the network manager says of a connection profile.
enum class ProfileState {
  kActive,    ///< a connection of the profile is activating or activated
  kInactive,  ///< the manager answered and none is
  kUnknown,   ///< no answer within the limit (no manager, no bus, no library)
};

/// Asks NetworkManager on the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the
/// standard socket) whether a connection of the profile with the id
/// `connection_name` is active, within about `limit_ms` in all.
ProfileState NetworkProfileState(const std::string& connection_name, int limit_ms);

/// How long DialConnection waits for the network manager's answer.
inline constexpr int kProfileQueryLimitMs = 2000;

/// Brings `connection_name` up unless it is up already: when the network
/// manager reports the profile active, returns true without launching
/// anything (a second activation would drop a working link). Otherwise
/// launches `nmcli connection up id <connection_name>` without waiting for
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
