// The settings on Windows: the values of one registry key under
// HKEY_LOCAL_MACHINE, always in the 32-bit view, so that 32-bit and 64-bit
// programs see the same key. REG_DWORD values read as integers, REG_SZ and
// REG_EXPAND_SZ as texts (stored as UTF-16, handed out as UTF-8); any other
// kind reads as kOther with its type's name, which the loader reports.
#include "platform/settings_store.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/win/system_error.h"
#include "platform/win/wide_text.h"

namespace vyr {
namespace {

// Cut off by SubKey() before the path goes to the registry calls, which take HKEY_LOCAL_MACHINE as
// a handle of its own.
constexpr char kMachinePrefix[] = "HKEY_LOCAL_MACHINE\\";
constexpr char kDefaultKey[] = "HKEY_LOCAL_MACHINE\\Software\\Tolvar\\VYR Lumo";

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

const char* TypeName(DWORD type) {
  switch (type) {
    case REG_BINARY:
      return "REG_BINARY";
    case REG_QWORD:
      return "REG_QWORD";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_DWORD_BIG_ENDIAN:
      return "REG_DWORD_BIG_ENDIAN";
    case REG_NONE:
      return "REG_NONE";
    // ReadValue() comes here with a REG_DWORD only when its data is not exactly four bytes long; a
    // well-formed one has already become an integer.
    case REG_DWORD:
      return "REG_DWORD";
    default:
      return "registry value";
  }
}

// The key's path below HKEY_LOCAL_MACHINE, as UTF-16.
std::wstring SubKey(const std::string& path) {
  std::string sub = path;
  // The sizes are less one for the terminating zero. "HKEY_LOCAL_MACHINE\Software\X" becomes
  // "Software\X"; a path without the prefix, which must match in case, is taken whole as already
  // relative.
  if (sub.compare(0, sizeof(kMachinePrefix) - 1, kMachinePrefix) == 0)
    sub = sub.substr(sizeof(kMachinePrefix) - 1);
  return Wide(sub);
}

// One value of an open key with its kind; false when it cannot be read.
bool ReadValue(HKEY key, const std::wstring& name, SettingValue* value) {
  DWORD type = 0, size = 0;
  // Without a buffer the call gives only the size, in bytes, for the read that follows.
  if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return false;
  std::string data(size + sizeof(wchar_t), '\0');
  // The size first reported is the limit, so a value that grew between the two calls fails the
  // second one and counts as unreadable.
  DWORD got = size;
  if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                         &got) != ERROR_SUCCESS)
    return false;
  *value = SettingValue{};
  if (type == REG_DWORD && got == sizeof(DWORD)) {
    DWORD dword = 0;
    std::memcpy(&dword, data.data(), sizeof(dword));
    value->kind = SettingKind::kInteger;
    // The 32 bits are kept and read as signed: 0xFFFFFFFF becomes -1.
    value->integer = static_cast<int32_t>(dword);
  } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
    const wchar_t* text = reinterpret_cast<const wchar_t*>(data.data());
    // A stored text may or may not include its terminating zero, so the length comes from the
    // bytes read. "COM3" stored with its zero is 10 bytes, 5 characters, and is trimmed to 4.
    size_t chars = got / sizeof(wchar_t);
    while (chars > 0 && text[chars - 1] == L'\0') --chars;
    value->kind = SettingKind::kText;
    value->text = Narrow(std::wstring_view(text, chars));
  } else {
    value->kind = SettingKind::kOther;
    value->type_name = TypeName(type);
  }
  return true;
}

}  // namespace

std::string SettingsPath() {
  // A variable that is set but empty counts as not set.
  const std::string env = EnvironmentText(kSettingsPathVariable);
  if (!env.empty()) return env;
  return kDefaultKey;
}

bool SettingsExist(const std::string& path) {
  HKEY key = nullptr;
  // Only a key that opens for reading counts: one that exists but denies access gives false too.
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, SubKey(path).c_str(), 0, KEY_READ | KEY_WOW64_32KEY,
                      &key) != ERROR_SUCCESS)
    return false;
  ::RegCloseKey(key);
  return true;
}

std::string DefaultLogFilePath() { return "c:\\vyr_log.txt"; }

bool SettingsStore::Open(const std::string& path, std::string* error) {
  HKEY key = nullptr;
  const LONG r = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, SubKey(path).c_str(), 0,
                                 KEY_READ | KEY_WOW64_32KEY, &key);
  if (r != ERROR_SUCCESS) {
    SetError(error, "cannot read " + path + ": " + SystemErrorText(r));
    return false;
  }
  std::vector<Entry> entries;
  for (DWORD i = 0;; ++i) {
    wchar_t name[16384];
    // Set anew for each value: the call takes the buffer's size here and overwrites it with the
    // name's length, without the terminator.
    DWORD name_size = sizeof(name) / sizeof(name[0]);
    const LONG e = ::RegEnumValueW(key, i, name, &name_size, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e != ERROR_SUCCESS) continue;
    Entry entry;
    const std::wstring wide_name(name, name_size);
    // A value that cannot be read is left out, and the rest of the key still loads.
    if (!ReadValue(key, wide_name, &entry.value)) continue;
    entry.name = Narrow(wide_name);
    // The registry has no lines, so the position among the values kept stands in, from 1; a value
    // left out takes no number.
    entry.line = entries.size() + 1;
    entries.push_back(std::move(entry));
  }
  ::RegCloseKey(key);
  // The members change only once the key has been read, so a failed Open() leaves the former path
  // and entries as they were.
  path_ = path;
  entries_ = std::move(entries);
  problems_.clear();
  return true;
}

bool SettingsStore::OpenOrCreate(const std::string& path, std::string* error) {
  HKEY key = nullptr;
  // Opens the key if it exists, else makes it. Asking for write access here as well makes a
  // missing right show now, not at the first Store().
  const LONG r = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, SubKey(path).c_str(), 0, nullptr, 0,
                                   KEY_READ | KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) {
    SetError(error, "cannot create " + path + ": " + SystemErrorText(r));
    return false;
  }
  ::RegCloseKey(key);
  return Open(path, error);
}

bool SettingsStore::SameName(std::string_view a, std::string_view b) {
  // Value names are case-insensitive in the registry.
  if (a.size() != b.size()) return false;
  const std::wstring wide_a = Wide(a), wide_b = Wide(b);
  // The invariant locale makes the result independent of the user's language settings.
  return ::CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, wide_a.data(),
                          static_cast<int>(wide_a.size()), wide_b.data(),
                          static_cast<int>(wide_b.size())) == CSTR_EQUAL;
}

namespace {

bool SetValue(const std::string& path, std::string_view name, DWORD type, const void* data,
              DWORD size, std::string* error) {
  // SubKey() of an empty path is empty, which would aim the value at HKEY_LOCAL_MACHINE itself.
  if (path.empty()) {
    SetError(error, "settings key is not open");
    return false;
  }
  // An empty name would mean the key's default value, and broken UTF-8 would be converted to a
  // name other than the one asked for.
  if (name.empty() || !IsValidUtf8(name)) {
    SetError(error, "unfit value name '" + std::string(name) + "'");
    return false;
  }
  HKEY key = nullptr;
  LONG r = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, SubKey(path).c_str(), 0, nullptr, 0,
                             KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr);
  if (r == ERROR_SUCCESS) {
    // r holds the result of whichever call came last, so a failed open and a failed write share
    // the report below.
    r = ::RegSetValueExW(key, Wide(name).c_str(), 0, type, static_cast<const BYTE*>(data), size);
    ::RegCloseKey(key);
  }
  if (r != ERROR_SUCCESS) {
    SetError(error,
             "cannot write " + std::string(name) + " in " + path + ": " + SystemErrorText(r));
    return false;
  }
  return true;
}

}  // namespace

bool SettingsStore::Store(std::string_view name, const SettingValue& value, std::string* error) {
  bool stored;
  // Every kind but an integer is written as REG_SZ from its text, so a value that was
  // REG_EXPAND_SZ changes its type when stored.
  if (value.kind == SettingKind::kInteger) {
    const DWORD dword = static_cast<DWORD>(value.integer);
    stored = SetValue(path_, name, REG_DWORD, &dword, sizeof(dword), error);
  } else {
    const std::wstring wide = Wide(value.text);
    // The size is in bytes and includes the terminating zero: "COM3" gives (4 + 1) * 2 = 10.
    const DWORD size = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));
    stored = SetValue(path_, name, REG_SZ, wide.c_str(), size, error);
  }
  // The whole key is read again, so that the entries match the registry. False can therefore also
  // mean that the value was written but the reading back failed.
  return stored && Open(path_, error);
}

}  // namespace vyr
