// The serial ports the system knows, by name: on Linux the aliases of the
// port folder (for example COM3 -> /dev/serial/by-id/usb-...) and the
// kernel's serial ports with hardware behind them (ttyUSB0, ttyACM0, ttyS0);
// on Windows the ports of the registry key HKEY_LOCAL_MACHINE
// \HARDWARE\DEVICEMAP\SERIALCOMM. Both programs use this one list.
#pragma once

#include <string>
#include <vector>

namespace vyr {

/// Natural order of port names: runs of digits compare by value, so COM2
/// comes before COM10 and ttyS2 before ttyS10.
bool PortNameLess(const std::string& a, const std::string& b);

/// The port folder: $VYR_LUMO_PORTS when set and not empty, else
/// /etc/vyr_lumo/ports.
std::string PortFolder();

/// The listed port names: first the aliases of the port folder (symlinks named
/// after the port; other entries, and aliases whose target is gone, are left
/// out), then the kernel's serial ports, each group in natural order (COM2
/// before COM10, ttyS2 before ttyS10).
std::vector<std::string> ListPorts();

/// ListPorts() over an explicit port folder and tty class folder (normally
/// /sys/class/tty). A kernel tty counts when it has a device link and, where
/// it reports a UART type, that type is not 0 (the placeholder ports that the
/// 8250 driver registers without hardware report 0).
std::vector<std::string> ListPortsIn(const std::string& port_folder,
                                     const std::string& tty_class_folder);

/// True when ListPorts() holds exactly `name` (case-sensitive).
bool PortIsListed(const std::string& name);

/// The device of a port name, the one place a name becomes a path: on Linux
/// the target of the alias of that name in the port folder (relative targets
/// resolved against the folder), else "/dev/" + name; on Windows the name in
/// the system's device name space ("\\.\" + name).
std::string PortDevicePath(const std::string& name);

}  // namespace vyr
