#include "config/win/dialup_entries.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "config/win/main_window.h"
#include "platform/system_library.h"
#include "platform/win/wide_text.h"

namespace vyr::win {

namespace {

// The entry-name record in its oldest UTF-16 form (520 bytes): a size field,
// then the name of up to 256 characters and its NUL, padded to a multiple of
// 4. The code-page form (264 bytes) would lose what the code page lacks.
constexpr size_t kRecordSize = 520;
constexpr size_t kNameOffset = 4;
constexpr size_t kNameLength = 257;
constexpr DWORD kBufferTooSmall = 603;

using RasEnumEntriesFn = DWORD(WINAPI*)(LPCWSTR reserved, LPCWSTR phonebook, void* entries,
                                        LPDWORD bytes, LPDWORD count);

void SetSize(unsigned char* record) {
  const DWORD size = kRecordSize;
  std::memcpy(record, &size, sizeof size);
}

}  // namespace

std::vector<std::string> DialUpEntries(const std::function<void()>& out_of_memory,
                                       const char* library) {
  std::vector<std::string> names;
  const SystemLibrary ras(library);
  RasEnumEntriesFn enumerate = nullptr;
  if (ras.Find(enumerate, "RasEnumEntriesW")) {
    std::vector<unsigned char> first(kRecordSize, 0);
    SetSize(first.data());
    DWORD bytes = 0, count = 0;
    if (enumerate(nullptr, nullptr, first.data(), &bytes, &count) == kBufferTooSmall) {
      // The first call told how many entries there are and how many bytes
      // they need; both buffers are of whole records.
      const size_t records = std::max<size_t>(count, (bytes + kRecordSize - 1) / kRecordSize);
      std::unique_ptr<unsigned char[]> buffer(
          new (std::nothrow) unsigned char[records * kRecordSize]());
      if (!buffer) {
        if (out_of_memory) out_of_memory();
      } else {
        SetSize(buffer.get());
        bytes = static_cast<DWORD>(records * kRecordSize);
        if (enumerate(nullptr, nullptr, buffer.get(), &bytes, &count) == 0) {
          for (DWORD i = 0; i < count && i < records; ++i) {
            wchar_t name[kNameLength];
            std::memcpy(name, buffer.get() + i * kRecordSize + kNameOffset, sizeof name);
            names.push_back(Narrow(std::wstring_view(name, wcsnlen(name, kNameLength))));
          }
        }
      }
    }
  }
  return names;
}

}  // namespace vyr::win
