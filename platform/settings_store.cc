// The settings' snapshot and the checks of what is written, the same over
// the file (Linux) and the registry key (Windows).
#include "platform/settings_store.h"

#include <utility>

namespace vyr {

// Lookups are answered from entries_, the snapshot of the last read, while both kinds of write
// build a SettingValue and hand it to Store, the one place where the systems differ in storing.
bool SettingsStore::HasValue(std::string_view name) const { return Read(name).has_value(); }

std::optional<SettingValue> SettingsStore::Read(std::string_view name) const {
  for (const Entry& e : entries_) {
    // The comparison is the system's own: on Windows names that differ only in case match, so ==
    // would miss them.
    if (SameName(e.name, name)) return e.value;
  }
  return std::nullopt;
}

std::vector<std::string> SettingsStore::ValueNames() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const Entry& e : entries_) names.push_back(e.name);
  return names;
}

bool SettingsStore::WriteInteger(std::string_view name, int32_t value, std::string* error) {
  SettingValue stored;
  stored.kind = SettingKind::kInteger;
  stored.integer = value;
  return Store(name, stored, error);
}

bool SettingsStore::WriteText(std::string_view name, std::string_view value, std::string* error) {
  // Checked ahead of Store, so a refused text leaves the stored value and the snapshot as they
  // were.
  if (!IsValidUtf8(value)) {
    if (error != nullptr) *error = "text for " + std::string(name) + " is not valid UTF-8";
    return false;
  }
  SettingValue stored;
  stored.kind = SettingKind::kText;
  stored.text = std::string(value);
  return Store(name, stored, error);
}

}  // namespace vyr
