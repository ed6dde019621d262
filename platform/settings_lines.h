// The settings file's text, line by line: each `name = value` line read on
// its own (a malformed line costs only itself), where each value's text lies
// for in-place edits, and how a value is written back. No file access here;
// the store (settings_store.h) does that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {

/// How a stored value reads.
enum class SettingKind {
  kInteger,  // a 32-bit integer; `true`/`false` read as 1/0
  kText,     // a string
  kOther,    // anything else, including an integer outside 32 bits
};

/// One stored value with its kind.
struct SettingValue {
  SettingKind kind = SettingKind::kOther;
  int32_t integer = 0;    // for kInteger
  std::string text;       // for kText
  std::string type_name;  // for kOther: what the file holds, e.g. "float"
};

/// A value as found in the text: where its text lies, for in-place edits.
struct SettingLine {
  std::string name;
  SettingValue value;
  size_t value_begin = 0;  // byte offsets of the value's text in the text
  size_t value_end = 0;
  size_t line = 0;  // 1-based line number in the text
};

/// The values of a settings text and the faults found in it, one text each
/// as "<path>:<line>: <fault>". Blank lines and comments are skipped; table
/// headers, dotted names, lines with more or less than one `name = value`,
/// later lines of a name already seen, and characters outside the ASCII
/// range anywhere but in strings and comments are faults. A leading UTF-8
/// byte order mark and CR line ends are accepted.
struct ParsedSettings {
  std::vector<SettingLine> entries;
  std::vector<std::string> problems;
};

/// Reads `text`; `path` only names the file in the problems.
ParsedSettings ParseSettingsText(const std::string& text, const std::string& path);

/// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view s);

/// `s` as a quoted, escaped string value.
std::string QuoteSettingText(std::string_view s);

/// True when `name` can be written as a bare name (letters, digits, '_', '-').
bool IsBareSettingName(std::string_view name);

}  // namespace vyr
