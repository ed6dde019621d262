// The proxy of the machine's services: the one `netsh winhttp set proxy`
// sets (or `netsh winhttp import proxy source=ie` copies from a user's
// settings). A service under LocalSystem has no user's proxy settings; this
// is where an administrator sets the proxy for the services of a machine.
#pragma once

#include <string>

namespace vyr {

struct MachineProxy {
  std::wstring server;  ///< "host:port", or per scheme ("http=host:port;...")
  std::wstring bypass;  ///< hosts reached directly ("<local>;*.lan"); may be empty
};

/// The machine's proxy when one is set; false when none is (direct
/// connections, or what the account's own settings say).
bool ReadMachineProxy(MachineProxy* proxy);

}  // namespace vyr
