/*
 * Turns a Windows error code into one line of UTF-8 text that can end a longer message.
 */
#include "platform/win/system_error.h"

#include <windows.h>

#include "platform/win/wide_text.h"

namespace vyr {

std::string SystemErrorText(unsigned long err) {
  wchar_t* text = nullptr;
  // The system allocates the text, which LocalFree() must release; inserts such as %1 stay as they
  // are, since no arguments are given.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string result = n > 0 && text != nullptr ? Narrow(std::wstring_view(text, n))
                                                : "error " + std::to_string(err);
  if (text != nullptr) ::LocalFree(text);
  while (!result.empty() &&
         (result.back() == '\n' || result.back() == '\r' || result.back() == '.'))
    result.pop_back();
  return result;
}

}  // namespace vyr
