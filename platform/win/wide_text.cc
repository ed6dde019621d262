/*
 * Converts text by asking the system for the length first and then filling a string of that size;
 * environment variables are read the same way.
 */
#include "platform/win/wide_text.h"

#include <windows.h>

namespace vyr {

std::wstring Wide(std::string_view text, unsigned code_page) {
  // The system call fails on a length of 0, so empty text is answered here.
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(code_page, 0, text.data(), size, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(code_page, 0, text.data(), size, out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view text, unsigned code_page) {
  if (text.empty()) return std::string();
  const int size = static_cast<int>(text.size());
  const int n =
      ::WideCharToMultiByte(code_page, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(code_page, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string EnvironmentText(const char* name) {
  const std::wstring wide_name = Wide(name);
  // This size counts the terminating zero: 5 for "COM3".
  const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::string();
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  // On success the length leaves out the zero, 4 against 5; a variable that grew meanwhile gives a
  // larger number and reads as empty.
  return length < size ? Narrow(std::wstring_view(value.data(), length)) : std::string();
}

}  // namespace vyr
