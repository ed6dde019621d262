// The two requests that the connectivity monitor raises for the device
// control thread. A request is a level, not a count.
#pragma once

#include <atomic>

namespace vyr {

struct ResetRequests {
  std::atomic<bool> modem_reset_request{false};
  std::atomic<bool> pc_reset_request{false};
};

}  // namespace vyr
