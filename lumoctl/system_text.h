// What the tool's help says about the system it runs on.
#pragma once

#include <string>

namespace vyr::cli {

/// Where the system lists the ports, for the message on a port that is not
/// listed.
std::string PortListPlace();

/// The help text's paragraph on where the ports are listed, where the
/// settings are kept and which service is stopped while the tool holds the
/// port; it ends with an empty line.
const char* SystemHelpText();

}  // namespace vyr::cli
