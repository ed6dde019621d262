// The dial-up module on Windows: the default phone book and its connections
// through the remote-access library, loaded at run time (a system without it
// has no entries), and the system's rasdial tool for the launch.
#include "platform/dialup.h"

#include <windows.h>
// These need the declarations of <windows.h> before them.
#include <ras.h>
#include <raserror.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>

#include "platform/system_library.h"
#include "platform/win/remote_access.h"
#include "platform/win/wide_text.h"

namespace vyr {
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

// Names compare as the phone book does: the letters a-z and A-Z taken as
// equal, every other byte the same.
bool AsciiCaseEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

std::string SystemFolder() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  return length == 0 || length >= MAX_PATH ? std::string()
                                           : Narrow(std::wstring_view(folder, length));
}

std::string Joined(std::string folder, const char* file) {
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder + file;
}

// The tests' stand-in for the tool; empty in the product.
std::mutex stand_in_mutex;
std::string stand_in;

}  // namespace

std::vector<std::string> RasEntryNames(const std::function<void()>& out_of_memory,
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

std::vector<std::string> ListDialUpEntries(const std::function<void()>& out_of_memory) {
  return RasEntryNames(out_of_memory, "rasapi32.dll");
}

DialUpState RasEntryState(const std::string& entry_name) {
  const SystemLibrary library("rasapi32.dll");
  DWORD(WINAPI * enumerate)(LPRASCONNW, LPDWORD, LPDWORD) = nullptr;
  DialUpState state = DialUpState::kUnknown;
  if (library.Find(enumerate, "RasEnumConnectionsW")) {
    std::vector<RASCONNW> connections(8);
    for (int attempt = 0; attempt < 3; ++attempt) {
      connections[0].dwSize = sizeof(RASCONNW);
      DWORD bytes = DWORD(connections.size() * sizeof(RASCONNW));
      DWORD count = 0;
      const DWORD result = enumerate(connections.data(), &bytes, &count);
      if (result == ERROR_BUFFER_TOO_SMALL) {
        connections.resize(bytes / sizeof(RASCONNW) + 1);
        continue;
      }
      if (result != ERROR_SUCCESS) break;
      state = DialUpState::kDown;
      for (DWORD i = 0; i < count && i < connections.size(); ++i) {
        connections[i].szEntryName[RAS_MaxEntryName] = L'\0';
        if (AsciiCaseEqual(Narrow(connections[i].szEntryName), entry_name))
          state = DialUpState::kUp;
      }
      break;
    }
  }
  return state;
}

DialUpState DialUpEntryState(const std::string& name) { return RasEntryState(name); }

void SetRasdialForTesting(const std::string& program) {
  const std::lock_guard lock(stand_in_mutex);
  stand_in = program;
}

std::string RasdialPath() {
  {
    const std::lock_guard lock(stand_in_mutex);
    if (!stand_in.empty()) return stand_in;
  }
  // The system folder only: PATH may name folders that an installer left
  // writable to users, and the tool runs as the service's account.
  return Joined(SystemFolder(), "rasdial.exe");
}

std::string RasdialCommandLine(const std::string& program, const std::string& entry_name) {
  if (entry_name.find('"') != std::string::npos) return {};
  std::string line = "\"" + program + "\" \"" + entry_name;
  // Backslashes right before the closing quote would escape it.
  for (size_t i = entry_name.size(); i > 0 && entry_name[i - 1] == '\\'; --i) line += '\\';
  return line + "\"";
}

DialUpLaunch LaunchDialUp(const std::string& name) {
  const std::string program = RasdialPath();
  const std::string command_line = RasdialCommandLine(program, name);
  if (command_line.empty()) return DialUpLaunch::kNameRefused;
  std::wstring line = Wide(command_line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  // The program is named, so that the system's own search (the program's
  // folder, the current folder, PATH) plays no part.
  if (!CreateProcessW(Wide(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &created))
    return DialUpLaunch::kNotStarted;
  CloseHandle(created.hThread);
  CloseHandle(created.hProcess);
  return DialUpLaunch::kStarted;
}

}  // namespace vyr
