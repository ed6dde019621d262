// The daemon's name with the service manager and the unit that starts it:
// one description for `vyr_ls /install` and for the package.
#pragma once

#include <string>

#include "platform/service_host.h"
#include "platform/stop_record.h"

namespace vyr {

inline constexpr const char* kServiceName = kDaemonServiceName;
inline constexpr const char* kServiceDescription = "VYR Lumo watchdog timer control service.";

/// The unit of the daemon at `exec_path`.
inline UnitOptions ServiceUnitOptions(const std::string& exec_path) {
  return UnitOptions{kServiceName, kServiceDescription, exec_path, kServiceName};
}

}  // namespace vyr
