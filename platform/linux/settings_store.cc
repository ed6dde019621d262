/*
 * Keeps a parsed snapshot of a text settings file and writes single values back to it. Open fills
 * the path, entries and problems that Store later relies on, so Store refuses to run before a
 * successful Open. Writers take a FileWriteLock on the path and then look at the file again, since
 * it may have changed while they waited.
 */
#include "platform/settings_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/file.h"
#include "platform/settings_lines.h"

namespace vyr {
namespace {

// The file used when the environment names no other.
constexpr const char* kDefaultSettingsPath = "/etc/vyr_lumo/settings.toml";

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

}  // namespace

std::string SettingsPath() {
  const char* env = std::getenv(kSettingsPathVariable);
  if (env != nullptr && *env != '\0') return env;
  return kDefaultSettingsPath;
}

bool SettingsExist(const std::string& path) { return FileExists(path); }

std::string DefaultLogFilePath() { return "/var/log/vyr_log.txt"; }

bool SettingsStore::Open(const std::string& path, std::string* error) {
  int err = 0;
  const std::optional<std::string> text = ReadFile(path, &err);
  if (!text) {
    SetError(error, ErrnoText("cannot read " + path, err));
    return false;
  }
  // Members change only after a successful read, so a failed Open leaves the earlier snapshot in
  // place.
  ParsedSettings parsed = ParseSettingsText(*text, path);
  path_ = path;
  entries_ = std::move(parsed.entries);
  problems_ = std::move(parsed.problems);
  return true;
}

bool SettingsStore::OpenOrCreate(const std::string& path, std::string* error) {
  // An existing file needs neither folder creation nor the lock.
  if (!FileExists(path)) {
    if (!MakeFolders(DirName(path), error)) return false;
    FileWriteLock lock;
    if (!lock.Acquire(path, error)) return false;
    // Another process may have created it while this one waited.
    if (!FileExists(path) && !ReplaceFile(path, "", error)) return false;
  }
  return Open(path, error);
}

bool SettingsStore::SameName(std::string_view a, std::string_view b) { return a == b; }

bool SettingsStore::Store(std::string_view name, const SettingValue& value, std::string* error) {
  if (path_.empty()) {
    SetError(error, "settings file is not open");
    return false;
  }
  // The name is written without quotes, so only a bare one can be accepted.
  if (!IsBareSettingName(name)) {
    SetError(error, "unfit value name '" + std::string(name) + "'");
    return false;
  }
  const std::string value_text = value.kind == SettingKind::kInteger ? std::to_string(value.integer)
                                                                     : QuoteSettingText(value.text);
  if (!MakeFolders(DirName(path_), error)) return false;
  FileWriteLock lock;
  if (!lock.Acquire(path_, error)) return false;

  // Edit the file as it is now, not this snapshot: another process may have
  // saved since.
  int err = 0;
  std::string text = ReadFile(path_, &err).value_or("");
  // A missing file counts as empty text and is created below. Other read errors must stop here, or
  // the replacement would hold just this one setting.
  if (err != 0 && err != ENOENT) {
    SetError(error, ErrnoText("cannot read " + path_, err));
    return false;
  }
  ParsedSettings parsed = ParseSettingsText(text, path_);
  bool replaced = false;
  for (const Entry& e : parsed.entries) {
    if (e.name == name) {
      // Only the value's span changes: in "port = 80", replacing offsets 7 to 9 with 8080 gives
      // "port = 8080", and the text around it stays. The loop must then end, as a change of length
      // makes later offsets stale.
      text.replace(e.value_begin, e.value_end - e.value_begin, value_text);
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    // Without this, appending b to an unterminated "a = 1" would join both on one line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text.append(name).append(" = ").append(value_text).append("\n");
  }
  if (!ReplaceFile(path_, text, error)) return false;
  // Parsed from the text just written, so the snapshot also picks up what other processes saved.
  parsed = ParseSettingsText(text, path_);
  entries_ = std::move(parsed.entries);
  problems_ = std::move(parsed.problems);
  return true;
}

}  // namespace vyr
