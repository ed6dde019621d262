// Bringing the Internet connection up by launching the system's connection
// tool with the name of a configured connection (platform/dialup.h).
#pragma once

#include <functional>
#include <string>

#include "platform/dialup.h"
#include "settings/settings.h"

namespace vyr {

/// Receives one log line.
using LogSink = std::function<void(const std::string&)>;

/// Asks the system whether a dial-up entry is up (DialUpEntryState, or a
/// test's own answer).
using DialUpStateFn = std::function<DialUpState(const std::string&)>;

/// Brings `connection_name` up unless it is up already: when `entry_state`
/// reports it up, returns true without launching anything (a second
/// activation would change nothing, or on Linux drop a working link).
/// Otherwise launches the system's tool for it without waiting
/// (LaunchDialUp). True once the tool has been started, even if the
/// connection later fails to come up; false when it cannot be started, or
/// when the system refuses the name, which writes "Connection name with a
/// double quote refused: <name>" to `log`.
bool DialConnection(const std::string& connection_name, const LogSink& log,
                    const DialUpStateFn& entry_state);

/// DialConnection with the system's answer (DialUpEntryState).
bool DialConnection(const std::string& connection_name, const LogSink& log = {});

/// DialConnection of `settings.connection_name`; the record is a copy.
bool DialConnection(TParamRec settings, const LogSink& log = {});

}  // namespace vyr
