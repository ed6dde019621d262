/*
 * Supplies the system-specific parts of the tool's text: the wording that tells where ports are
 * looked for, and the middle of the help on ports, settings file and daemon.
 */
#include "lumoctl/system_text.h"

#include "device_link/port_list.h"

namespace vyr::cli {

std::string PortListPlace() { return "port folder " + PortFolder() + ", or a kernel serial port"; }

const char* SystemHelpText() {
  return "Ports are the names of the port folder (/etc/vyr_lumo/ports, or $VYR_LUMO_PORTS)\n"
         "and the kernel's serial ports. The settings file is /etc/vyr_lumo/settings.toml,\n"
         "or $VYR_LUMO_SETTINGS. While the tool holds the port, the daemon\n"
         "(vyr_lumo_service) is stopped; it is started again at the end if this tool\n"
         "stopped it.\n"
         "\n";
}

}  // namespace vyr::cli
