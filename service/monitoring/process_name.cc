// The name rule of the process list, the same on every system.
#include <string>

#include "platform/file.h"
#include "service/monitoring/process_list.h"

namespace vyr {

std::string FileNamePart(const std::string& exe_text) {
  const size_t separator = exe_text.find_last_of(kFileNameSeparators);
  // A text that ends in a separator yields an empty name: "/opt/" gives "".
  return separator == std::string::npos ? exe_text : exe_text.substr(separator + 1);
}

bool AsciiCaseEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // Only a-z is shifted, so the outcome does not depend on the locale and UTF-8 bytes pass through
  // unchanged.
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

bool ProcessNameMatches(const std::string& exe_text, const std::string& name) {
  // The given name is never shortened itself, so "/usr/bin/x" does not match a process known only
  // as "x".
  return AsciiCaseEqual(FileNamePart(exe_text), name) || AsciiCaseEqual(exe_text, name);
}

}  // namespace vyr
