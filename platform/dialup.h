// The system's dial-up connections: the entries it knows, whether one is up,
// and the launch of the system's tool that brings one up. On Linux these are
// NetworkManager's connection profiles (over the system bus, and its nmcli
// tool); on Windows the entries of the default phone book (the remote-access
// library, loaded at run time, and its rasdial tool).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vyr {

/// The names of the entries that dial, in the order the system lists them
/// (UTF-8). On Linux the ids of NetworkManager's profiles that dial: mobile
/// broadband, PPPoE, Bluetooth dial-up and VPN profiles (not Ethernet or
/// Wi-Fi); without NetworkManager on the system bus (or on any bus error)
/// the list is empty, and a profile whose settings cannot be read is left
/// out. On Windows the phone book's entry names; a system without the
/// remote-access library has none, and when the buffer for the entries
/// cannot be had, `out_of_memory` is called and the list is empty.
std::vector<std::string> ListDialUpEntries(const std::function<void()>& out_of_memory = {});

/// What the system says of an entry.
enum class DialUpState {
  kUp,       ///< a connection of the entry is listed (on Linux: activating or activated)
  kDown,     ///< the system answered and none is
  kUnknown,  ///< no answer (no network manager or bus within the limit, no dial-up library)
};

/// Asks the system whether a connection of the entry `name` is up. On Linux
/// NetworkManager on the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the
/// standard socket) answers within about two seconds, and ids compare
/// exactly; on Windows the remote-access library's list of connections,
/// whose names compare as the phone book does, ignoring ASCII case.
DialUpState DialUpEntryState(const std::string& name);

/// How a launch of the system's dial-up tool went.
enum class DialUpLaunch {
  kStarted,      ///< the tool runs (the connection may still fail to come up)
  kNotStarted,   ///< not found, not executable, no resources
  kNameRefused,  ///< the name holds a double quote (Windows only: see below)
};

/// Launches the system's tool that brings the entry `name` up, without
/// waiting for it; the tool is not followed and leaves no child behind.
/// On Linux `nmcli connection up id <name>`: the name is exactly one
/// argument whatever characters it holds (no shell is involved), the tool is
/// searched on PATH and gets the caller's environment. On Windows
/// `rasdial.exe "<name>"`, always the one in the system folder: neither
/// PATH nor the current folder nor the program's own is searched, since the
/// tool runs with the service's rights. A name holding a double quote is
/// refused there, since no quoting rule of the tool's start-up code would
/// keep it one argument.
DialUpLaunch LaunchDialUp(const std::string& name);

}  // namespace vyr
