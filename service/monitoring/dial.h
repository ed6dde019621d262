// Bringing the Internet connection up by launching the system's connection
// tool with the name of a configured connection.
#pragma once

#include <functional>
#include <string>

#include "settings/settings.h"

namespace vyr {

/// Receives one log line.
using LogSink = std::function<void(const std::string&)>;

#if defined(_WIN32)

/// Brings `connection_name` up unless it is up already: when the dial-up API
/// reports a connection of that phone-book entry, returns true without
/// launching anything. Otherwise launches the system's rasdial tool with the
/// name as its one argument, without waiting for it.
/// The tool is the first rasdial.exe found in a full-path folder of the
/// service's PATH (the machine's own search path, which only administrators
/// change), else the one in the system folder; neither the current folder
/// nor the service's own is searched. A name holding a double quote or a
/// control character is refused with a line in `log` (no quoting rule of the
/// tool's start-up code would keep it one argument). True once the tool has
/// been started, even if the connection later fails to come up; false when
/// it cannot be started or the name is refused.
bool DialConnection(const std::string& connection_name, const LogSink& log = {});

/// DialConnection of `settings.connection_name`; the record is a copy.
bool DialConnection(TParamRec settings, const LogSink& log = {});

#else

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
/// (not found, not executable, no resources). Writes nothing to `log` (every
/// name is safe to pass); the tool is not followed and leaves no child behind.
bool DialConnection(const std::string& connection_name, const LogSink& log = {});

/// DialConnection of `settings.connection_name`; the record is a copy.
bool DialConnection(TParamRec settings, const LogSink& log = {});

#endif

}  // namespace vyr
