/*
 * Turns the outcome of a port open into English text: a short label for the kind, or a full
 * sentence naming the port. The port tests compare several of these sentences literally, so a
 * change of wording has to be made there too.
 */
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
  // Reached only by a value outside the enumerators.
  return "unknown";
}

std::string PortOpenFailureText(const std::string& name, PortOpenError kind,
                                const std::string& reason) {
  switch (kind) {
    case PortOpenError::kMissing:
      return "port " + name + " does not exist";
    case PortOpenError::kBusy:
      return "port " + name + " is busy (held by another program)";
    case PortOpenError::kDenied:
      return "no permission to open port " + name;
    // Only these two kinds use `reason`; the others ignore it.
    case PortOpenError::kNone:
    case PortOpenError::kOther:
      break;
  }
  return "cannot open port " + name + ": " + reason;
}

std::string NotASerialPortText(const std::string& name) {
  return "port " + name + " is not a serial port";
}

}  // namespace vyr
