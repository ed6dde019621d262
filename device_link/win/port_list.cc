#include "device_link/port_list.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "platform/win/wide_text.h"

namespace vyr {
namespace {

// Where the system lists its serial ports: one value per port, its data the
// port's name (COM1).
constexpr char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// The port names of the key's values, in the order the registry gives them.
std::vector<std::string> PortNamesOf(const std::string& key_path) {
  std::vector<std::string> names;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(key_path).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return names;
  for (DWORD i = 0;; ++i) {
    wchar_t value_name[256];
    DWORD value_name_size = 256;
    wchar_t data[256];
    DWORD data_size = sizeof(data) - sizeof(wchar_t);
    DWORD type = 0;
    const LONG r = ::RegEnumValueW(key, i, value_name, &value_name_size, nullptr, &type,
                                   reinterpret_cast<BYTE*>(data), &data_size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    std::wstring name(data, data_size / sizeof(wchar_t));
    while (!name.empty() && name.back() == L'\0') name.pop_back();
    if (!name.empty()) names.push_back(Narrow(name));
  }
  ::RegCloseKey(key);
  return names;
}

}  // namespace

std::string PortFolder() {
  const std::string env = EnvironmentText("VYR_LUMO_PORTS");
  return !env.empty() ? env : std::string(kSerialCommKey);
}

std::vector<std::string> ListPortsIn(const std::string& port_folder, const std::string&) {
  std::vector<std::string> names = PortNamesOf(port_folder);
  std::sort(names.begin(), names.end(), PortNameLess);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> ListPorts() { return ListPortsIn(PortFolder(), std::string()); }

bool PortIsListed(const std::string& name) {
  for (const std::string& listed : PortNamesOf(PortFolder()))
    if (listed == name) return true;
  return false;
}

// The name space of the system's devices, where a port of any number can be
// opened (COM10 and above have no plain file name).
std::string PortDevicePath(const std::string& name) { return R"(\\.\)" + name; }

}  // namespace vyr
