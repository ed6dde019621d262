// The dial-up launch on Windows: the system's rasdial tool, started without
// waiting, unless the dial-up API lists the entry as connected.
#include "service/monitoring/dial.h"

#include <windows.h>
// These need the declarations of <windows.h> before them.
#include <ras.h>
#include <raserror.h>

#include <vector>

#include "platform/system_library.h"
#include "platform/win/wide_text.h"
#include "service/monitoring/process_list.h"
#include "service/monitoring/win/ras.h"

namespace vyr {
namespace {

// Decides whether a connection needs dialling and, if so, launches rasdial for it. DialConnection
// asks its entry-state function first, then takes the program from the PATH folders or the system
// folder, quotes the entry name into a command line and creates the process. A true result means
// that the entry was already up or that the process started; the outcome of the dial itself is not
// reported.
std::string SystemFolder() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  // A length of MAX_PATH or more is the size the call would need, not the length of a text in the
  // buffer.
  return length == 0 || length >= MAX_PATH ? std::string()
                                           : Narrow(std::wstring_view(folder, length));
}

bool IsFullPath(const std::string& folder) {
  const bool drive =
      folder.size() >= 3 &&
      ((folder[0] >= 'A' && folder[0] <= 'Z') || (folder[0] >= 'a' && folder[0] <= 'z')) &&
      folder[1] == ':' && (folder[2] == '\\' || folder[2] == '/');
  const bool network = folder.size() >= 3 && folder[0] == '\\' && folder[1] == '\\';
  return drive || network;
}

bool IsFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string Joined(std::string folder, const char* file) {
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder + file;
}

}  // namespace

// Stays kUnknown when the function cannot be found or the listing fails; only a successful listing
// without the entry gives kNotConnected. Names match without regard to ASCII case.
EntryState RasEntryState(const std::string& entry_name) {
  const SystemLibrary library("rasapi32.dll");
  DWORD(WINAPI * enumerate)(LPRASCONNW, LPDWORD, LPDWORD) = nullptr;
  EntryState state = EntryState::kUnknown;
  if (library.Find(enumerate, "RasEnumConnectionsW")) {
    std::vector<RASCONNW> connections(8);
    for (int attempt = 0; attempt < 3; ++attempt) {
      connections[0].dwSize = sizeof(RASCONNW);
      DWORD bytes = DWORD(connections.size() * sizeof(RASCONNW));
      DWORD count = 0;
      const DWORD result = enumerate(connections.data(), &bytes, &count);
      if (result == ERROR_BUFFER_TOO_SMALL) {
        // The call has put the needed size into bytes. One spare element allows for a connection
        // that comes up before the next attempt: a need of 10 entries gives room for 11.
        connections.resize(bytes / sizeof(RASCONNW) + 1);
        continue;
      }
      if (result != ERROR_SUCCESS) break;
      state = EntryState::kNotConnected;
      for (DWORD i = 0; i < count && i < connections.size(); ++i) {
        connections[i].szEntryName[RAS_MaxEntryName] = L'\0';
        if (AsciiCaseEqual(Narrow(connections[i].szEntryName), entry_name))
          state = EntryState::kConnected;
      }
      break;
    }
  }
  return state;
}

std::string RasdialPath(const std::string& path_value, const std::string& system_folder) {
  size_t start = 0;
  while (start < path_value.size()) {
    size_t end = path_value.find(';', start);
    if (end == std::string::npos) end = path_value.size();
    std::string folder = path_value.substr(start, end - start);
    start = end + 1;
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
      folder = folder.substr(1, folder.size() - 2);
    // A relative or empty entry would be resolved against the current folder, so it is passed
    // over.
    if (!IsFullPath(folder)) continue;
    const std::string candidate = Joined(folder, "rasdial.exe");
    if (IsFile(candidate)) return candidate;
  }
  return Joined(system_folder, "rasdial.exe");
}

// Returns an empty line for a name with a double quote, which the caller takes as a refusal. A
// name ending in one backslash gets a second, so the pair reads back as one and the quote still
// closes the argument.
std::string RasdialCommandLine(const std::string& program, const std::string& entry_name) {
  if (entry_name.find('"') != std::string::npos) return {};
  std::string line = "\"" + program + "\" \"" + entry_name;
  // Backslashes right before the closing quote would escape it.
  for (size_t i = entry_name.size(); i > 0 && entry_name[i - 1] == '\\'; --i) line += '\\';
  return line + "\"";
}

// Only kConnected prevents the launch; with an unknown state, or no state function at all, the
// dial goes ahead.
bool DialConnection(const std::string& connection_name, const LogSink& log,
                    const std::function<EntryState(const std::string&)>& entry_state) {
  // The entry is up: a dial would change nothing.
  if (entry_state && entry_state(connection_name) == EntryState::kConnected) return true;
  std::wstring path_value;
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size > 0) {
    path_value.resize(size);
    const DWORD length = GetEnvironmentVariableW(L"PATH", path_value.data(), size);
    // The first call's size counts the terminator, the second's length does not. A length not
    // below the size means the value grew in between; PATH then counts as empty and the system
    // folder is used.
    path_value.resize(length < size ? length : 0);
  }
  const std::string program = RasdialPath(Narrow(path_value), SystemFolder());
  const std::string command_line = RasdialCommandLine(program, connection_name);
  if (command_line.empty()) {
    if (log) log("Connection name with a double quote refused: " + connection_name);
    return false;
  }
  // CreateProcessW may write into its command line, so it needs a modifiable buffer.
  std::wstring line = Wide(command_line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  // The program is named, so that the system's own search (the service's
  // folder, the current folder) plays no part.
  if (!CreateProcessW(Wide(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &created))
    return false;
  // Closing the handles does not end the process; rasdial runs on by itself.
  CloseHandle(created.hThread);
  CloseHandle(created.hProcess);
  return true;
}

bool DialConnection(const std::string& connection_name, const LogSink& log) {
  return DialConnection(connection_name, log, RasEntryState);
}

bool DialConnection(TParamRec settings, const LogSink& log) {
  return DialConnection(settings.connection_name, log);
}

}  // namespace vyr
