// The parts of starting programs that are the same on every system: the
// command line's words, the search path's candidates, the command as text.
#include "platform/process.h"

namespace vyr {
namespace {

// Used when PATH is not set at all.
constexpr const char* kDefaultSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

// Words gather in `result` and reach *words only at the end, so a failed parse leaves the caller's
// vector as it was. `in_word` is kept apart from the text of `word` so that '' still yields an
// empty word, while adjoining pieces such as x'y'"z"w run together into xyzw.
bool SplitCommandLine(const std::string& command_line, std::vector<std::string>* words) {
  std::vector<std::string> result;
  std::string word;
  bool in_word = false;
  const size_t n = command_line.size();
  size_t i = 0;
  while (i < n) {
    char c = command_line[i];
    if (IsBlank(c)) {
      if (in_word) result.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word.
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '\'') {
      size_t end = command_line.find('\'', i + 1);
      if (end == std::string::npos) return false;
      word.append(command_line, i + 1, end - i - 1);
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= n) return false;
        char d = command_line[i];
        if (d == '"') break;
        // A backslash that is the very last character falls through as plain text; the next round
        // then runs out of input and returns false.
        if (d == '\\' && i + 1 < n) {
          char e = command_line[i + 1];
          if (e == '"' || e == '\\' || e == '$' || e == '`') {
            word += e;
            i += 2;
            continue;
          }
          if (e == '\n') {
            i += 2;
            continue;
          }
        }
        word += d;
        ++i;
      }
      in_word = true;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) return false;
      // A backslash-newline pair leaves `in_word` alone: it neither ends the word in a\<newline>b
      // (giving ab) nor starts one by itself.
      if (command_line[i + 1] != '\n') {
        word += command_line[i + 1];
        in_word = true;
      }
      i += 2;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) result.push_back(std::move(word));
  *words = std::move(result);
  return true;
}

std::vector<std::string> ExecCandidates(const std::string& program, const char* path_value) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  std::string path = path_value != nullptr ? path_value : kDefaultSearchPath;
  std::vector<std::string> result;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      std::string dir = path.substr(start, end - start);
      if (dir.back() != '/') dir += '/';
      result.push_back(dir + program);
    }
    // For the last entry `end` is path.size(), so `start` passes it and the loop ends; an empty
    // PATH goes round once and adds nothing.
    start = end + 1;
  }
  return result;
}

// No quoting is added: {"a b"} and {"a", "b"} give the same text.
std::string CommandText(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

}  // namespace vyr
