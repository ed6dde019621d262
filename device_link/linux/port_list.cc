#include "device_link/port_list.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace vyr {
namespace {

constexpr char kDefaultPortFolder[] = "/etc/vyr_lumo/ports";
constexpr char kTtyClassFolder[] = "/sys/class/tty";

std::vector<std::string> DirectoryEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The alias's target, relative targets taken from the folder; empty when
// `name` is no alias there.
std::string AliasTarget(const std::string& folder, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
  const std::string link = folder + "/" + name;
  struct stat st;
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return {};
  target.resize(static_cast<size_t>(n));
  if (target[0] != '/') target = folder + "/" + target;
  return target;
}

std::vector<std::string> Aliases(const std::string& folder) {
  std::vector<std::string> names;
  for (const std::string& name : DirectoryEntries(folder)) {
    // An alias whose device is gone (a board unplugged) is not listed.
    const std::string target = AliasTarget(folder, name);
    if (!target.empty() && Exists(target)) names.push_back(name);
  }
  std::sort(names.begin(), names.end(), PortNameLess);
  return names;
}

// A tty counts when hardware is behind it: a device link, and, for serial-core
// ports that report a UART type, a type other than 0 (unknown). The 8250
// driver registers placeholder ttyS ports with type 0 whether or not a UART
// answers; their driver link names the platform placeholder on older kernels
// only, while the type holds on all.
bool IsHardwareTty(const std::string& tty_folder) {
  if (!Exists(tty_folder + "/device")) return false;
  std::ifstream type_file(tty_folder + "/type");
  if (!type_file) return true;
  long type = -1;
  type_file >> type;
  return type_file && type != 0;
}

std::vector<std::string> KernelPorts(const std::string& tty_class_folder) {
  std::vector<std::string> names;
  for (const std::string& name : DirectoryEntries(tty_class_folder))
    if (IsHardwareTty(tty_class_folder + "/" + name)) names.push_back(name);
  std::sort(names.begin(), names.end(), PortNameLess);
  return names;
}

}  // namespace

std::string PortFolder() {
  const char* env = std::getenv("VYR_LUMO_PORTS");
  return env != nullptr && env[0] != '\0' ? env : kDefaultPortFolder;
}

std::vector<std::string> ListPortsIn(const std::string& port_folder,
                                     const std::string& tty_class_folder) {
  std::vector<std::string> names = Aliases(port_folder);
  const std::vector<std::string> kernel = KernelPorts(tty_class_folder);
  names.insert(names.end(), kernel.begin(), kernel.end());
  return names;
}

std::vector<std::string> ListPorts() { return ListPortsIn(PortFolder(), kTtyClassFolder); }

bool PortIsListed(const std::string& name) {
  const std::vector<std::string> names = ListPorts();
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string PortDevicePath(const std::string& name) {
  const std::string target = AliasTarget(PortFolder(), name);
  return target.empty() ? "/dev/" + name : target;
}

}  // namespace vyr
