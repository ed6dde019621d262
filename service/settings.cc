#include "service/settings.h"

#include <charconv>

#include "platform/settings_store.h"
#include "service/settings_keys.h"

namespace vyr {

TParamRec Settings;

namespace {

// Reads the value `name` into *field when it is there with the expected
// kind; a value of another kind leaves the default and is reported.
class Reader {
 public:
  Reader(const SettingsStore& store, std::vector<std::string>* problems)
      : store_(store), problems_(problems) {}

  /// True when `name` exists as an integer and went into *field.
  bool Integer(const std::string& name, int32_t* field) {
    const auto value = store_.Read(name);
    if (!value) return false;
    if (value->kind != SettingKind::kInteger) return WrongType(name);
    *field = value->integer;
    return true;
  }

  void Boolean(const std::string& name, bool* field) {
    int32_t n = 0;
    if (Integer(name, &n)) *field = n != 0;
  }

  /// True when `name` exists (with any kind); its text goes into *field.
  bool Text(const std::string& name, std::string* field) {
    const auto value = store_.Read(name);
    if (!value) return false;
    if (value->kind != SettingKind::kText) {
      WrongType(name);
      return true;
    }
    *field = value->text;
    return true;
  }

 private:
  bool WrongType(const std::string& name) {
    if (problems_ != nullptr) {
      problems_->push_back("settings: value " + name + " has the wrong type; default kept");
    }
    return false;
  }

  const SettingsStore& store_;
  std::vector<std::string>* problems_;
};

}  // namespace

std::string CheckAddrName(int index) {
  return std::string(kCheckAddrPrefix) + std::to_string(index);
}

const SettingKey* FindSettingKey(std::string_view name) {
  for (const SettingKey& key : kSettingKeys) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

bool IsKnownSettingName(std::string_view name) {
  if (FindSettingKey(name) != nullptr || name == kCheckAddrCountName) return true;
  if (!name.starts_with(kCheckAddrPrefix)) return false;
  const std::string_view digits = name.substr(kCheckAddrPrefix.size());
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  int index = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  return ec == std::errc() && end == digits.data() + digits.size() && index >= 0 &&
         index < kMaxCheckAddresses;
}

int32_t DefaultInteger(const SettingKey& key) {
  static const TParamRec defaults;
  if (auto* integer = std::get_if<int32_t TParamRec::*>(&key.field)) return defaults.**integer;
  if (auto* boolean = std::get_if<bool TParamRec::*>(&key.field)) return defaults.**boolean ? 1 : 0;
  return 0;
}

std::string DefaultText(const SettingKey& key) {
  static const TParamRec defaults;
  if (auto* text = std::get_if<std::string TParamRec::*>(&key.field)) return defaults.**text;
  return {};
}

TParamRec LoadSettings(std::vector<std::string>* problems) {
  return LoadSettings(SettingsPath(), problems);
}

TParamRec LoadSettings(const std::string& path, std::vector<std::string>* problems) {
  TParamRec s;
  if (!SettingsExist(path)) return s;
  SettingsStore store;
  std::string error;
  if (!store.Open(path, &error)) {
    if (problems != nullptr) problems->push_back("settings: " + error + "; defaults kept");
    return s;
  }
  if (problems != nullptr) {
    problems->insert(problems->end(), store.Problems().begin(), store.Problems().end());
    // A misspelt name would otherwise leave its default in force unnoticed.
    for (const SettingsStore::Entry& entry : store.Entries()) {
      if (!IsKnownSettingName(entry.name)) {
        problems->push_back(path + ":" + std::to_string(entry.line) + ": " + entry.name +
                            ": unknown value name, ignored");
      }
    }
  }

  Reader read(store, problems);
  for (const SettingKey& key : kSettingKeys) {
    const std::string name(key.name);
    if (auto* integer = std::get_if<int32_t TParamRec::*>(&key.field)) {
      read.Integer(name, &(s.**integer));
    } else if (auto* boolean = std::get_if<bool TParamRec::*>(&key.field)) {
      read.Boolean(name, &(s.**boolean));
    } else {
      read.Text(name, &(s.*std::get<std::string TParamRec::*>(key.field)));
    }
  }
  // Stored periods that would stall their schedule are corrected here; a
  // negative check period is taken as stored.
  if (store.HasValue("wait_time_after_start_s") && s.wait_time_after_start_s <= 0) {
    s.wait_time_after_start_s = 1;
  }
  if (store.HasValue("check_ok_period_s") && s.check_ok_period_s == 0) s.check_ok_period_s = 1;

  // Without a stored count the default entry stays and no entry is read.
  int32_t count = 0;
  if (read.Integer(std::string(kCheckAddrCountName), &count)) {
    if (count <= 0 || count > kMaxCheckAddresses) {
      s.check_addr_count = 0;
    } else {
      s.check_addr_count = count;
      for (int32_t i = 0; i < count; ++i) {
        if (!read.Text(CheckAddrName(i), &s.check_addr[i])) s.check_addr[i].clear();
      }
    }
  }
  return s;
}

}  // namespace vyr
