// For the settings store's tests on both systems: settings of the test's own
// that do not exist yet, removed when the test ends. Each system's test
// source gives the place: a file in a fresh folder on Linux, a key under
// HKEY_LOCAL_MACHINE\Software on Windows.
#pragma once

#include <memory>
#include <string>

namespace vyr {

class SettingsTestPlace {
 public:
  SettingsTestPlace();
  ~SettingsTestPlace();
  SettingsTestPlace(const SettingsTestPlace&) = delete;
  SettingsTestPlace& operator=(const SettingsTestPlace&) = delete;

  /// What SettingsStore::Open takes.
  const std::string& path() const { return path_; }

 private:
  struct Room;
  std::unique_ptr<Room> room_;
  std::string path_;
};

}  // namespace vyr
