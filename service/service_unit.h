// The daemon's name with the service manager and how it is registered: one
// description for `vyr_ls /install` and for the package.
#pragma once

#include <string>

#include "platform/service_host.h"
#include "platform/stop_record.h"

namespace vyr {

inline constexpr const char* kServiceName = kDaemonServiceName;
inline constexpr const char* kServiceDisplayName = "VYR Lumo Service";
inline constexpr const char* kServiceDescription = "VYR Lumo watchdog timer control service.";

/// The registration of the daemon at `exec_path`.
inline ServiceRegistration DaemonRegistration(const std::string& exec_path) {
  return ServiceRegistration{kServiceName, kServiceDisplayName, kServiceDescription, exec_path};
}

}  // namespace vyr
