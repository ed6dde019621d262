#include "platform/settings_lines.h"

#include <toml++/toml.h>

#include <cstdint>
#include <map>
#include <utility>

namespace vyr {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Index just past the string that starts at `i` (a quote character), or npos
// when it does not close on this line.
size_t SkipString(std::string_view s, size_t i) {
  const char quote = s[i];
  const bool basic = quote == '"';
  const bool triple = s.substr(i, 3) == std::string(3, quote);
  size_t j = i + (triple ? 3 : 1);
  while (j < s.size()) {
    if (basic && s[j] == '\\') {
      j += 2;
      continue;
    }
    if (s[j] == quote) {
      if (!triple) return j + 1;
      if (s.substr(j, 3) == std::string(3, quote)) {
        j += 3;
        // Up to two quotes right before the closing three belong to the text.
        for (int extra = 0; extra < 2 && j < s.size() && s[j] == quote; ++extra) ++j;
        return j;
      }
    }
    ++j;
  }
  return std::string_view::npos;
}

// Locates the value's text in a `key = value [# comment]` line that the
// parser has accepted. Sets *dotted when the key has several parts.
bool FindValueSpan(std::string_view s, size_t* begin, size_t* end, bool* dotted) {
  size_t i = 0;
  *dotted = false;
  while (true) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size()) return false;
    if (s[i] == '"' || s[i] == '\'') {
      i = SkipString(s, i);
      if (i == std::string_view::npos) return false;
    } else {
      const size_t start = i;
      while (i < s.size() && IsBareKeyChar(s[i])) ++i;
      if (i == start) return false;
    }
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i < s.size() && s[i] == '.') {
      *dotted = true;
      ++i;
      continue;
    }
    break;
  }
  if (i >= s.size() || s[i] != '=') return false;
  ++i;
  while (i < s.size() && IsBlank(s[i])) ++i;
  *begin = i;
  while (i < s.size() && s[i] != '#') {
    if (s[i] == '"' || s[i] == '\'') {
      i = SkipString(s, i);
      if (i == std::string_view::npos) return false;
    } else {
      ++i;
    }
  }
  while (i > *begin && IsBlank(s[i - 1])) --i;
  *end = i;
  return true;
}

// Parses `text` into *table, or says in *fault why not. When `text` stands
// in for `original` (below), a fault at a replaced byte is told as such.
bool TryParse(std::string_view text, toml::table* table, std::string* fault,
              std::string_view original = {}) {
  try {
    *table = toml::parse(text);
    return true;
  } catch (const toml::parse_error& e) {
    const auto column = static_cast<size_t>(e.source().begin.column);
    if (column >= 1 && column <= original.size() && original[column - 1] != text[column - 1]) {
      *fault = "character outside the ASCII range at column " + std::to_string(column) +
               ", outside a string or comment";
    } else {
      *fault = std::string(e.description());
    }
  } catch (const std::exception& e) {
    *fault = e.what();
  }
  return false;
}

// Parses one line. The parser in use reaches undefined behaviour when it
// meets a byte at or above 0x80 anywhere but in a string or a comment (it
// takes it for a bare character it never expects), so each such byte is
// first tried as '@', which is valid in strings and comments and nowhere
// else. The line itself is parsed only when that stand-in parses, that is
// when every such byte lies where the parser checks UTF-8 itself.
bool ParseLine(std::string_view line, toml::table* table, std::string* fault) {
  std::string stand_in(line);
  bool ascii = true;
  for (char& c : stand_in) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      c = '@';
      ascii = false;
    }
  }
  if (!ascii && !TryParse(stand_in, table, fault, line)) return false;
  return TryParse(line, table, fault);
}

SettingValue ValueOf(const toml::node& node) {
  SettingValue v;
  if (const auto* i = node.as_integer()) {
    const int64_t n = i->get();
    if (n >= INT32_MIN && n <= static_cast<int64_t>(UINT32_MAX)) {
      v.kind = SettingKind::kInteger;
      // A stored 2^31..2^32-1 is the unsigned spelling of a negative value.
      v.integer = static_cast<int32_t>(static_cast<uint32_t>(n));
    } else {
      v.type_name = "integer outside 32 bits";
    }
  } else if (const auto* b = node.as_boolean()) {
    v.kind = SettingKind::kInteger;
    v.integer = b->get() ? 1 : 0;
  } else if (const auto* s = node.as_string()) {
    v.kind = SettingKind::kText;
    v.text = s->get();
  } else if (node.is_floating_point()) {
    v.type_name = "float";
  } else if (node.is_array()) {
    v.type_name = "array";
  } else if (node.is_table()) {
    v.type_name = "table";
  } else if (node.is_date()) {
    v.type_name = "date";
  } else if (node.is_time()) {
    v.type_name = "time";
  } else {
    v.type_name = "date-time";
  }
  return v;
}

}  // namespace

ParsedSettings ParseSettingsText(const std::string& text, const std::string& path) {
  ParsedSettings out;
  std::map<std::string, size_t, std::less<>> first_line;
  size_t line_begin = 0;
  size_t line_no = 0;
  while (line_begin < text.size()) {
    ++line_no;
    size_t line_end = text.find('\n', line_begin);
    if (line_end == std::string::npos) line_end = text.size();
    const size_t next = line_end + 1;
    size_t base = line_begin;
    if (line_no == 1 && std::string_view(text).substr(0, 3) == kUtf8Bom) base += 3;
    if (line_end > base && text[line_end - 1] == '\r') --line_end;
    line_begin = next;
    const std::string_view line(text.data() + base, line_end - base);

    auto problem = [&](const std::string& fault) {
      out.problems.push_back(path + ":" + std::to_string(line_no) + ": " + fault);
    };
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    if (line[first] == '[') {
      problem("table headers are not supported");
      continue;
    }
    std::string fault;
    toml::table table;
    if (!ParseLine(line, &table, &fault)) {
      problem(fault);
      continue;
    }
    size_t begin = 0, end = 0;
    bool dotted = false;
    if (!FindValueSpan(line, &begin, &end, &dotted) || table.size() != 1) {
      problem("expected one 'name = value' on the line");
      continue;
    }
    if (dotted) {
      problem("dotted names are not supported");
      continue;
    }
    const auto first_pair = table.begin();
    const std::string name(first_pair->first.str());
    const toml::node& node = first_pair->second;
    if (auto it = first_line.find(name); it != first_line.end()) {
      problem("duplicate value " + name + "; line " + std::to_string(it->second) + " counts");
      continue;
    }
    first_line.emplace(name, line_no);
    SettingLine entry;
    entry.name = name;
    entry.value = ValueOf(node);
    entry.value_begin = base + begin;
    entry.value_end = base + end;
    entry.line = line_no;
    if (entry.value.kind == SettingKind::kOther && node.is_integer()) {
      problem("value " + name + " does not fit 32 bits");
    }
    out.entries.push_back(std::move(entry));
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string QuoteSettingText(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

bool IsBareSettingName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!IsBareKeyChar(c)) return false;
  }
  return true;
}

}  // namespace vyr
