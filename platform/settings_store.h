// The settings that both programs share: the service reads them at its
// start; the configuration program edits them in place. On Linux one
// human-readable file of `name = value` lines; on Windows the values of one
// registry key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings_lines.h"

namespace vyr {

/// Environment variable that names other settings (tests, trials).
inline constexpr const char* kSettingsPathVariable = "VYR_LUMO_SETTINGS";

/// Where the settings are: what $VYR_LUMO_SETTINGS names when set and not
/// empty; otherwise on Linux the file /etc/vyr_lumo/settings.toml, on
/// Windows the registry key HKEY_LOCAL_MACHINE\Software\Tolvar\VYR Lumo.
/// Every program and script uses this rule.
std::string SettingsPath();

/// True when settings are stored at `path` (the file, or the registry key).
/// Without them every setting has its default.
bool SettingsExist(const std::string& path);

/// The log file the service writes when the settings name none: the
/// system's usual place for it.
std::string DefaultLogFilePath();

/// A snapshot of the settings plus in-place edits of them. Each write
/// stores the one value and then reads the settings again, so that changes
/// other processes made in between are seen and none of theirs is lost.
/// Nothing here throws.
///
/// Linux, a file: every line is taken alone, so a malformed line costs only
/// itself; each such fault is listed in Problems() as "<path>:<line>:
/// <fault>". When a name occurs twice the first line counts and the later
/// one is a problem. A changed value is replaced on its own line (the rest
/// of the line, such as a trailing comment, stays); a new value is appended
/// at the end; every other byte of the file stays as it was. Each write
/// takes an exclusive lock on "<path>.lock", re-reads the file under it, and
/// replaces the file atomically (temporary file, fsync, rename, fsync of the
/// folder). New files get mode 0644, new folders 0755.
///
/// Windows, a registry key under HKEY_LOCAL_MACHINE in the 32-bit view:
/// integers are REG_DWORD values, texts REG_SZ; names match without regard
/// to case; there are no problems.
class SettingsStore {
 public:
  /// Reads the settings at `path` without creating them. False, with the
  /// reason in *error, when they are missing or cannot be read.
  bool Open(const std::string& path, std::string* error = nullptr);

  /// As Open, but first creates empty settings (the file and its folders,
  /// or the key) when they are missing.
  bool OpenOrCreate(const std::string& path, std::string* error = nullptr);

  /// True when the snapshot holds a value named `name`.
  bool HasValue(std::string_view name) const;

  /// The value named `name` with its kind, or nullopt when there is none.
  std::optional<SettingValue> Read(std::string_view name) const;

  /// Stores an integer (booleans are stored as 0 or 1). False, with the
  /// reason in *error, when the settings could not be updated.
  bool WriteInteger(std::string_view name, int32_t value, std::string* error = nullptr);

  /// Stores a text (valid UTF-8; in the file as an escaped string). False,
  /// with the reason in *error, when the text or the name is unfit or the
  /// settings could not be updated.
  bool WriteText(std::string_view name, std::string_view value, std::string* error = nullptr);

  /// Names of the values in the order they are stored.
  std::vector<std::string> ValueNames() const;

  /// Faults found at the last read, one text each.
  const std::vector<std::string>& Problems() const { return problems_; }

  /// The settings this store was opened on (the file, or the key).
  const std::string& path() const { return path_; }

  /// A value as found: where it stands, for in-place edits of the file.
  using Entry = SettingLine;

  /// The values in the order they are stored, with where each stands.
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  // The system's side: whether two value names name the same value, and
  // storing one value (an integer or a text already checked) followed by a
  // fresh read. False, with the reason in *error, when the name is unfit or
  // the settings could not be updated.
  static bool SameName(std::string_view a, std::string_view b);
  bool Store(std::string_view name, const SettingValue& value, std::string* error);

  std::string path_;
  std::vector<Entry> entries_;
  std::vector<std::string> problems_;
};

}  // namespace vyr
