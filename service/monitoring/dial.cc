#include "service/monitoring/dial.h"

#include "service/monitoring/spawn.h"

namespace vyr {

bool DialConnection(const std::string& connection_name) {
  SpawnRequest request;
  request.argv = {"nmcli", "connection", "up", "id", connection_name};
  request.env = CurrentEnvironment();
  return SpawnDetached(request) == 0;
}

bool DialConnection(TParamRec settings) { return DialConnection(settings.connection_name); }

}  // namespace vyr
