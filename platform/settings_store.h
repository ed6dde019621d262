// The settings file: one human-readable file of `name = value` lines that both
// programs share. The service reads it at its start; the configuration
// program edits it in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings_lines.h"

namespace vyr {

/// Folder and file used when the environment names no other file.
inline constexpr const char* kDefaultSettingsPath = "/etc/vyr_lumo/settings.toml";
/// Environment variable that names another settings file (tests, trials).
inline constexpr const char* kSettingsPathVariable = "VYR_LUMO_SETTINGS";

/// Where the settings are: on Linux the file $VYR_LUMO_SETTINGS names when
/// set and not empty, kDefaultSettingsPath otherwise; on Windows the registry
/// key that variable names, HKEY_LOCAL_MACHINE\Software\Tolvar\VYR Lumo
/// otherwise. Every program and script uses this rule.
std::string SettingsPath();

/// True when settings are stored at `path` (the file, or the registry key).
/// Without them every setting has its default.
bool SettingsExist(const std::string& path);

/// The log file the service writes when the settings name none: the
/// system's usual place for it.
std::string DefaultLogFilePath();

/// A snapshot of the settings file plus in-place edits of it.
///
/// Reading: every line is taken alone, so a malformed line costs only itself;
/// each such fault is listed in Problems() as "<path>:<line>: <fault>". When a
/// name occurs twice the first line counts and the later one is a problem.
///
/// Writing: a changed value is replaced on its own line (the rest of the line,
/// such as a trailing comment, stays); a new value is appended at the end;
/// every other byte of the file stays as it was. Each write takes an
/// exclusive lock on "<path>.lock", re-reads the file under it, and replaces
/// the file atomically (temporary file, fsync, rename, fsync of the folder),
/// so concurrent writers in several processes lose no change. New files get
/// mode 0644, new folders 0755. Nothing here throws.
class SettingsStore {
 public:
  /// Reads the file at `path` without creating it. False, with the reason in
  /// *error, when it is missing or cannot be read.
  bool Open(const std::string& path, std::string* error = nullptr);

  /// As Open, but first creates an empty file (and its folders) when the
  /// file is missing.
  bool OpenOrCreate(const std::string& path, std::string* error = nullptr);

  /// True when the snapshot holds a value named `name`.
  bool HasValue(std::string_view name) const;

  /// The value named `name` with its kind, or nullopt when there is none.
  std::optional<SettingValue> Read(std::string_view name) const;

  /// Stores an integer (booleans are stored as 0 or 1). False, with the
  /// reason in *error, when the file could not be updated.
  bool WriteInteger(std::string_view name, int32_t value, std::string* error = nullptr);

  /// Stores a text (valid UTF-8) as an escaped string. False, with the
  /// reason in *error, when the text or the name is unfit or the file could
  /// not be updated.
  bool WriteText(std::string_view name, std::string_view value, std::string* error = nullptr);

  /// Names of the values in file order.
  std::vector<std::string> ValueNames() const;

  /// Faults found in the file at the last read, one text each.
  const std::vector<std::string>& Problems() const { return problems_; }

  /// The file this store was opened on.
  const std::string& path() const { return path_; }

  /// A value as found in the file: where it stands, for in-place edits.
  using Entry = SettingLine;

  /// The values in file order, with where each stands.
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  bool Write(std::string_view name, const std::string& value_text, std::string* error);

  std::string path_;
  std::vector<Entry> entries_;
  std::vector<std::string> problems_;
};

}  // namespace vyr
