/*
 * Reads files into text and lines, searches those lines for a piece of text, polls a condition
 * until a deadline and rewrites paths for Windows. ReadLines builds on ReadWholeFile, and its
 * result is what the search functions take. They keep no state between calls, so a test reads a
 * file again to see new lines.
 */
#include "tests/support/test_support.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace vyr::test {

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::stringstream ss(ReadWholeFile(path).value_or(""));
  // A line end at the end of the file adds no empty line: "a\r\nb\n" gives "a" and "b".
  for (std::string l; std::getline(ss, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  return lines;
}

int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  // A line counts once, however often it contains the text.
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

int FindLine(const std::vector<std::string>& lines, const std::string& text, size_t from) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

int NthLine(const std::vector<std::string>& lines, const std::string& text, int n) {
  int seen = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos && ++seen == n) return static_cast<int>(i);
  return -1;
}

bool WaitUntil(const std::function<bool()>& condition, milliseconds timeout, milliseconds pace) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so even a timeout of 0 tries the condition once.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pace);
  }
}

std::string WindowsPath(const std::string& path) {
  std::string out;
  // "/build/x" becomes "Z:\build\x", while "a/b" becomes "a\b" without a drive.
  if (!path.empty() && path[0] == '/') out = "Z:";
  for (char c : path) out.push_back(c == '/' ? '\\' : c);
  return out;
}

}  // namespace vyr::test
