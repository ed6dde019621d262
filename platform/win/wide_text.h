// Text between this program's UTF-8 strings and the system's UTF-16 and
// code-page strings.
#pragma once

#include <string>
#include <string_view>

namespace vyr {

/// Code page numbers for the conversions below.
inline constexpr unsigned kUtf8CodePage = 65001;  // CP_UTF8
inline constexpr unsigned kAnsiCodePage = 0;      // CP_ACP, the system's code page

/// `text`, in `code_page`, as UTF-16. A sequence the code page does not
/// define becomes U+FFFD; empty in, empty out.
std::wstring Wide(std::string_view text, unsigned code_page = kUtf8CodePage);

/// `text` in `code_page`. A character the code page lacks becomes its
/// default character; empty in, empty out.
std::string Narrow(std::wstring_view text, unsigned code_page = kUtf8CodePage);

/// The environment variable `name` (ASCII) as UTF-8; empty when it is not
/// set. Unlike the C runtime's copy, whatever the code page lacks.
std::string EnvironmentText(const char* name);

}  // namespace vyr
