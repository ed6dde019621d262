// The dial-up decision, the same on every system: no launch for an entry
// that is up, a line for a name the system refuses.
#include "service/monitoring/dial.h"

namespace vyr {

bool DialConnection(const std::string& connection_name, const LogSink& log,
                    const DialUpStateFn& entry_state) {
  // The entry is up: a dial would change nothing, and NetworkManager would
  // re-activate the profile, dropping the link.
  if (entry_state && entry_state(connection_name) == DialUpState::kUp) return true;
  switch (LaunchDialUp(connection_name)) {
    case DialUpLaunch::kStarted:
      return true;
    case DialUpLaunch::kNameRefused:
      if (log) log("Connection name with a double quote refused: " + connection_name);
      return false;
    case DialUpLaunch::kNotStarted:
      break;
  }
  return false;
}

bool DialConnection(const std::string& connection_name, const LogSink& log) {
  return DialConnection(connection_name, log, DialUpEntryState);
}

bool DialConnection(TParamRec settings, const LogSink& log) {
  return DialConnection(settings.connection_name, log);
}

}  // namespace vyr
