// NetworkManager's side of the dial-up module that tests reach with limits
// of their own.
#pragma once

#include <string>

#include "platform/dialup.h"

namespace vyr {

/// How long DialUpEntryState waits for the network manager's answer.
inline constexpr int kProfileQueryLimitMs = 2000;

/// Asks NetworkManager on the system bus whether a connection of the profile
/// with the id `connection_name` is activating or activated, within about
/// `limit_ms` in all; kUnknown when no answer came within it.
DialUpState NetworkProfileState(const std::string& connection_name, int limit_ms);

}  // namespace vyr
