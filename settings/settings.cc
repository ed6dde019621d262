/*
 * Builds the settings record from the defaults in kSettingTable, lays stored values over it and
 * writes single values back. LoadSettings starts from a default-built record, so a value that is
 * absent or of another kind leaves its field as it was. A row's member pointer says where a value
 * goes and, through its type, how it is read. ApplyCheck corrects stored integers on loading,
 * while WriteSetting stores what it is given. Problems travel as texts in a vector, which the
 * caller may leave null.
 */
#include "settings/settings.h"

#include <charconv>

#include "platform/settings_store.h"

namespace vyr {

// The integer and boolean fields have no initializer of their own, so a field without a row would
// be left indeterminate. The member pointer's type picks the branch; of the address list, entry 0
// alone gets a default and the others stay empty.
TParamRec::TParamRec() {
  for (const SettingRow& row : kSettingTable) {
    std::visit(
        [this, &row](auto field) {
          using Field = std::remove_reference_t<decltype(this->*field)>;
          if constexpr (std::is_same_v<Field, int32_t>) {
            this->*field = row.default_integer;
          } else if constexpr (std::is_same_v<Field, bool>) {
            this->*field = row.default_integer != 0;
          } else if constexpr (std::is_same_v<Field, std::string>) {
            this->*field = DefaultText(row);
          } else {
            (this->*field)[0] = std::string(row.default_text);
          }
        },
        row.field);
  }
}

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
    // A local takes the number, so the field keeps its default when the value is missing or of
    // another kind.
    int32_t n = 0;
    if (Integer(name, &n)) *field = n != 0;
  }

  /// True when `name` exists (with any kind); its text goes into *field.
  bool Text(const std::string& name, std::string* field) {
    const auto value = store_.Read(name);
    if (!value) return false;
    if (value->kind != SettingKind::kText) {
      // Returns true here, unlike Integer: LoadSettings clears an address whose value is missing,
      // but keeps the default of one that has the wrong kind.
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

std::string DefaultText(const SettingRow& row) {
  return row.system_default != nullptr ? row.system_default() : std::string(row.default_text);
}

std::string CheckAddrName(int index) {
  return std::string(kCheckAddrRow.name) + std::to_string(index);
}

const SettingRow* FindSetting(std::string_view name) {
  for (const SettingRow& row : kSettingTable) {
    if (row.type != SettingType::kTextList && row.name == name) return &row;
  }
  return nullptr;
}

bool IsKnownSettingName(std::string_view name) {
  if (FindSetting(name) != nullptr) return true;
  // The list row is skipped by FindSetting, so numbered names are matched here: with the prefix
  // "check_addr_", "check_addr_63" is known, while "check_addr_64", "check_addr_07",
  // "check_addr_5x" and the bare prefix are not.
  const std::string_view prefix = kCheckAddrRow.name;
  if (!name.starts_with(prefix)) return false;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  int index = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  return ec == std::errc() && end == digits.data() + digits.size() && index >= 0 &&
         index < kMaxCheckAddresses;
}

int32_t ApplyCheck(const SettingRow& row, int32_t value) {
  switch (row.check) {
    case SettingCheck::kNone:
      return value;
    case SettingCheck::kAtLeastOne:
      return value <= 0 ? 1 : value;
    case SettingCheck::kZeroIsOne:
      return value == 0 ? 1 : value;
    case SettingCheck::kAddressCount:
      // Also keeps LoadSettings within the check_addr array: 64 stays 64, 65 becomes 0.
      return value <= 0 || value > kMaxCheckAddresses ? 0 : value;
  }
  return value;
}

bool WriteSetting(const std::string& path, int32_t TParamRec::*field, int32_t value,
                  std::string* error) {
  // The && stops at the first failure, so *error tells of the step that failed.
  SettingsStore store;
  return store.OpenOrCreate(path, error) && store.WriteInteger(SettingOf(field).name, value, error);
}

bool WriteSetting(const std::string& path, std::string TParamRec::*field, std::string_view value,
                  std::string* error) {
  SettingsStore store;
  return store.OpenOrCreate(path, error) && store.WriteText(SettingOf(field).name, value, error);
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
      // A numbered address beyond the stored count passes as known, though it is not read.
      if (!IsKnownSettingName(entry.name)) {
        problems->push_back(path + ":" + std::to_string(entry.line) + ": " + entry.name +
                            ": unknown value name, ignored");
      }
    }
  }

  Reader read(store, problems);
  // The address count and the numbered addresses go last: the entries are
  // read only when a count is stored, and only as many as it says.
  for (const SettingRow& row : kSettingTable) {
    // Comparing addresses works because both references point into kSettingTable itself.
    if (&row == &kCheckAddrCountRow || &row == &kCheckAddrRow) continue;
    const std::string name(row.name);
    if (auto* integer = std::get_if<int32_t TParamRec::*>(&row.field)) {
      // The check runs on stored values alone; a stored wait_time_after_start_s of 0 becomes 1.
      if (read.Integer(name, &(s.**integer))) s.** integer = ApplyCheck(row, s.**integer);
    } else if (auto* boolean = std::get_if<bool TParamRec::*>(&row.field)) {
      read.Boolean(name, &(s.**boolean));
    } else if (auto* text = std::get_if<std::string TParamRec::*>(&row.field)) {
      read.Text(name, &(s.**text));
    }
  }
  int32_t count = 0;
  // The raw count stays in a local so that the report can name it: 65 gives a field of 0 and a
  // text saying 65. Without a usable count the default of one address remains, and entry 0 keeps
  // its default text.
  if (read.Integer(std::string(kCheckAddrCountRow.name), &count)) {
    s.check_addr_count = ApplyCheck(kCheckAddrCountRow, count);
    // The count taken as 0 switches every check off: that must not pass
    // unnoticed as a working setup.
    if (problems != nullptr && (count < 0 || count > kMaxCheckAddresses)) {
      problems->push_back("settings: check_addr_count " + std::to_string(count) +
                          " is out of range (0 to " + std::to_string(kMaxCheckAddresses) +
                          "): no connection checks will be made");
    }
    for (int32_t i = 0; i < s.check_addr_count; ++i) {
      // A stored count replaces the default list, so a missing check_addr_0 leaves entry 0 empty
      // instead of the default address.
      if (!read.Text(CheckAddrName(i), &s.check_addr[i])) s.check_addr[i].clear();
    }
  }
  return s;
}

}  // namespace vyr
