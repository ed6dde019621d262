#include "device_link/com_port.h"

namespace vyr {

const char* PortOpenErrorText(PortOpenError error) {
  switch (error) {
    case PortOpenError::kNone:
      return "no error";
    case PortOpenError::kMissing:
      return "missing";
    case PortOpenError::kBusy:
      return "busy";
    case PortOpenError::kDenied:
      return "permission denied";
    case PortOpenError::kOther:
      return "not usable as a serial port";
  }
  return "unknown";
}

}  // namespace vyr
