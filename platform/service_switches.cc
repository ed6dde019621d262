// The service program's switches, read the same way on every system.
#include <string>
#include <string_view>

#include "platform/service_host.h"

namespace vyr {

bool ParseServiceSwitches(int argc, const char* const* argv, ServiceSwitches* switches,
                          std::string* error) {
  *switches = {};
  error->clear();
  for (int i = 1; i < argc; ++i) {
    // A switch is written with '/' or '-'; a bare word is no switch.
    const std::string_view given = argv[i];
    std::string arg;
    if (given.size() > 1 && (given[0] == '/' || given[0] == '-')) arg = given.substr(1);
    for (auto& c : arg) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (arg == "INSTALL") {
      switches->install = true;
    } else if (arg == "UNINSTALL") {
      switches->uninstall = true;
    } else if (arg == "SILENT") {
      switches->silent = true;
    } else {
      *error = "unknown argument '" + std::string(given) + "'";
      return false;
    }
  }
  // SILENT only goes with INSTALL or UNINSTALL: alone it must not start
  // the service.
  if (switches->install && switches->uninstall) {
    *error = "INSTALL and UNINSTALL exclude each other";
    return false;
  }
  if (switches->silent && !switches->install && !switches->uninstall) {
    *error = "SILENT goes only with INSTALL or UNINSTALL";
    return false;
  }
  return true;
}

std::string MarkedForDeletionText(const std::string& name) {
  return "the service " + name +
         " is marked for deletion: it goes once every program that has it open (the Services "
         "console is one) has closed it, at the latest when the computer restarts; until then "
         "it can neither be installed again nor started. Restart the computer, then install it "
         "again";
}

}  // namespace vyr
