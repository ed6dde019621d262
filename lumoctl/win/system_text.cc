/*
 * Supplies the Windows wording on ports and settings, as registry places.
 */
#include "lumoctl/system_text.h"

#include "device_link/port_list.h"

namespace vyr::cli {

std::string PortListPlace() { return "under HKEY_LOCAL_MACHINE\\" + PortFolder(); }

// Returns a string literal: the pointer stays valid for the whole run and the caller must not free
// it.
const char* SystemHelpText() {
  return "Ports are those listed under HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM.\n"
         "The settings are the registry key HKEY_LOCAL_MACHINE\\Software\\Tolvar\\VYR Lumo,\n"
         "or the key that %VYR_LUMO_SETTINGS% names. While the tool holds the port, the\n"
         "service (vyr_lumo_service) is stopped; it is started again at the end if this\n"
         "tool stopped it.\n"
         "\n";
}

}  // namespace vyr::cli
