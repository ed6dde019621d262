// The settings file the package installs, made from the settings table.
#pragma once

#include <string>

namespace vyr {

/// Every value of the settings table commented out at its default, each
/// under a comment line that says what it does, after a header on how the
/// file is used. Read as it is, the file sets nothing.
std::string DefaultSettingsFileText();

}  // namespace vyr
