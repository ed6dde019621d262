// A stand-in for the system's remote-access library in the tests: its phone
// book is the file that VYR_RAS_ENTRIES names, one entry name a line (UTF-8).
// Both forms of RasEnumEntries answer as the system's do: the entry-name
// records in their oldest size (UTF-16 names of 257 characters in 520 bytes,
// code-page names of 257 bytes in 264), 603 with the bytes and the count
// needed when the buffer is too small, and the code-page form's names made
// from the UTF-16 ones with the system's code page.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD kBufferTooSmall = 603;
constexpr DWORD kInvalidSize = 632;
constexpr size_t kNameLength = 257;

std::vector<std::wstring> Entries() {
  std::vector<std::wstring> entries;
  wchar_t path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"VYR_RAS_ENTRIES", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return entries;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return entries;
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const int n = MultiByteToWideChar(CP_UTF8, 0, line.data(), int(line.size()), nullptr, 0);
    std::wstring name(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, line.data(), int(line.size()), name.data(), n);
    entries.push_back(name);
  }
  return entries;
}

// Fills the records of `record_size` bytes; `put` writes one name.
template <typename Put>
DWORD Enumerate(void* records, DWORD record_size, LPDWORD bytes, LPDWORD count, Put put) {
  if (records == nullptr || bytes == nullptr || count == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD size = 0;
  std::memcpy(&size, records, sizeof size);
  if (size != record_size) return kInvalidSize;
  const std::vector<std::wstring> entries = Entries();
  const DWORD needed = DWORD(entries.size() * record_size);
  *count = DWORD(entries.size());
  if (*bytes < needed) {
    *bytes = needed;
    return kBufferTooSmall;
  }
  *bytes = needed;
  auto* at = static_cast<unsigned char*>(records);
  for (const std::wstring& name : entries) {
    std::memset(at, 0, record_size);
    std::memcpy(at, &record_size, sizeof record_size);
    put(at + sizeof(DWORD), name);
    at += record_size;
  }
  return 0;
}

}  // namespace

extern "C" __declspec(dllexport) DWORD WINAPI
    RasEnumEntriesW(LPCWSTR, LPCWSTR, void* records, LPDWORD bytes, LPDWORD count) {
  return Enumerate(records, 520, bytes, count, [](unsigned char* at, const std::wstring& name) {
    std::memcpy(at, name.c_str(), std::min(name.size(), kNameLength - 1) * sizeof(wchar_t));
  });
}

extern "C" __declspec(dllexport) DWORD WINAPI
    RasEnumEntriesA(LPCSTR, LPCSTR, void* records, LPDWORD bytes, LPDWORD count) {
  return Enumerate(records, 264, bytes, count, [](unsigned char* at, const std::wstring& name) {
    WideCharToMultiByte(CP_ACP, 0, name.c_str(), int(name.size()), reinterpret_cast<char*>(at),
                        int(kNameLength - 1), nullptr, nullptr);
  });
}
