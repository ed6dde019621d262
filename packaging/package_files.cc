// vyr_package_files FOLDER
//
// Writes into FOLDER the package's files that the programs' own tables
// describe, so that the package cannot drift from the programs:
//   vyr_lumo_service.service  the unit `vyr_ls /install` writes, for the
//                             installed daemon
//   settings.toml             every setting of the settings table at its
//                             default, commented out
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "packaging/settings_file.h"
#include "platform/linux/systemd_unit.h"
#include "service/service_unit.h"

namespace {

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (out) return true;
  std::fprintf(stderr, "vyr_package_files: cannot write %s: %s\n", path.c_str(),
               std::strerror(errno));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vyr_package_files FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  const bool ok =
      WriteFile(folder + "/vyr_lumo_service.service",
                vyr::UnitFileText(vyr::UnitOptionsFor(vyr::DaemonRegistration(VYR_DAEMON_PATH)))) &&
      WriteFile(folder + "/settings.toml", vyr::DefaultSettingsFileText());
  return ok ? 0 : 1;
}
