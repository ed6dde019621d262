#pragma once

#include <string>

namespace vyr {

/// The system's own text for a Windows error code (from GetLastError or a
/// registry call), without its trailing full stop and line end; "error N"
/// when the system has no text for it.
std::string SystemErrorText(unsigned long err);

}  // namespace vyr
