#include "config/win/dialup_entries.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "config/win/main_window.h"
#include "platform/system_library.h"

namespace vyr::win {

namespace {

// The entry-name record in its 264-byte form: a size field, then the name of
// up to 256 characters and its NUL, padded to a multiple of 4.
constexpr size_t kRecordSize = 264;
constexpr size_t kNameOffset = 4;
constexpr size_t kNameLength = 257;
constexpr DWORD kBufferTooSmall = 603;

using RasEnumEntriesFn = DWORD(WINAPI*)(LPCSTR reserved, LPCSTR phonebook, void* entries,
                                        LPDWORD bytes, LPDWORD count);

void SetSize(unsigned char* record) {
  const DWORD size = kRecordSize;
  std::memcpy(record, &size, sizeof size);
}

}  // namespace

std::vector<std::string> DialUpEntries(const std::function<void()>& out_of_memory) {
  std::vector<std::string> names;
  const SystemLibrary ras("rasapi32.dll");
  RasEnumEntriesFn enumerate = nullptr;
  if (ras.Find(enumerate, "RasEnumEntriesA")) {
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
            const char* name =
                reinterpret_cast<const char*>(buffer.get() + i * kRecordSize + kNameOffset);
            const std::string ansi(name, strnlen(name, kNameLength));
            // The names are in the system's code page.
            names.push_back(Narrow(Wide(ansi, kAnsiCodePage)));
          }
        }
      }
    }
  }
  return names;
}

}  // namespace vyr::win
