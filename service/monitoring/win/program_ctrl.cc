// Program supervision on Windows: the console user's token (or the token of a
// process of the console's session) and CreateProcessAsUser with the program
// named; the decisions are program_start.h's.
#include "service/monitoring/program_ctrl.h"

#include <windows.h>
// Needs the declarations of <windows.h> before it.
#include <sddl.h>
#include <userenv.h>

#include <optional>
#include <vector>

#include "platform/system_library.h"
#include "platform/win/owned_handle.h"
#include "platform/win/wide_text.h"
#include "service/monitoring/process_list.h"
#include "service/monitoring/program_start.h"
#include "service/monitoring/win/user_token.h"

namespace vyr {
namespace {

// What a start does with the token: CreateProcessAsUser needs query,
// duplicate and assign-primary, the environment block impersonate.
constexpr DWORD kTokenRights =
    TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_IMPERSONATE;

}  // namespace

OsHandle ConsoleUserToken() {
  SystemLibrary wtsapi("wtsapi32.dll");
  SystemLibrary kernel("kernel32.dll");
  DWORD(WINAPI * session_id)() = nullptr;
  BOOL(WINAPI * query)(ULONG, PHANDLE) = nullptr;
  if (!kernel.Find(session_id, "WTSGetActiveConsoleSessionId") ||
      !wtsapi.Find(query, "WTSQueryUserToken"))
    return kNoOsHandle;
  const DWORD session = session_id();
  if (session == 0xFFFFFFFF) return kNoOsHandle;  // no session attached to the console
  HANDLE token = nullptr;
  if (!query(session, &token)) return kNoOsHandle;
  return token;
}

uint32_t ConsoleSessionId() {
  SystemLibrary kernel("kernel32.dll");
  DWORD(WINAPI * session_id)() = nullptr;
  if (!kernel.Find(session_id, "WTSGetActiveConsoleSessionId")) return kNoConsoleSession;
  return session_id();
}

namespace {

std::optional<uint32_t> SessionOfProcess(uint32_t pid) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(pid, &session)) return std::nullopt;
  return session;
}

// The token's user as a SID text; empty when it cannot be read.
std::string TokenUserSid(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    return {};
  const std::string sid = Narrow(text);
  LocalFree(text);
  return sid;
}

bool IsFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string SystemFolder() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  return length == 0 || length >= MAX_PATH ? std::string()
                                           : Narrow(std::wstring_view(folder, length));
}

// Enough for every session of a terminal server: a name's processes beyond
// these are not looked at.
constexpr size_t kMostTokenProcesses = 64;

}  // namespace

OsHandle TokenProcessToken(const std::string& token_process_name, uint32_t console_session,
                           std::vector<std::string>* refusals) {
  size_t start = 0;
  while (start <= token_process_name.size()) {
    size_t end = token_process_name.find(',', start);
    if (end == std::string::npos) end = token_process_name.size();
    const std::string name = token_process_name.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    for (const uint32_t pid : FindProcessIds(name, kMostTokenProcesses)) {
      std::string refusal =
          TokenProcessSessionRefusal(name, pid, console_session, SessionOfProcess(pid));
      if (refusal.empty()) {
        const KernelHandle process(
            OpenProcess(PROCESS_QUERY_INFORMATION | READ_CONTROL, FALSE, pid));
        HANDLE token = nullptr;
        if (!process || !OpenProcessToken(process.get(), kTokenRights, &token)) continue;
        refusal = TokenProcessAccountRefusal(name, pid, TokenUserSid(token));
        if (refusal.empty()) return token;
        CloseHandle(token);
      }
      refusals->push_back(std::move(refusal));
    }
  }
  return kNoOsHandle;
}

bool StartProcessWithToken(const std::string& command_line, OsHandle token, const LogSink& log) {
  const WindowsProgram program = ResolveWindowsProgram(command_line, SystemFolder(), IsFile);
  if (!program.refusal.empty()) {
    if (log) log(program.refusal);
    return false;
  }
  if (program.application.empty()) {
    if (log)
      log("CreateProcessAsUser fail, GetLastError = " + std::to_string(ERROR_FILE_NOT_FOUND));
    return false;
  }
  void* environment = nullptr;
  if (!CreateEnvironmentBlock(&environment, token, FALSE)) environment = nullptr;
  // The system may write into the command line it is given.
  std::wstring line = Wide(program.command_line);
  wchar_t desktop[] = L"winsta0\\default";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop;
  PROCESS_INFORMATION created{};
  const DWORD flags =
      CREATE_DEFAULT_ERROR_MODE | (environment != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0);
  // The program is named: the system's own search (the shortest reading of
  // an unquoted path, the current folder, PATH) plays no part.
  const BOOL ok = CreateProcessAsUserW(token, Wide(program.application).c_str(), line.data(),
                                       nullptr, nullptr, FALSE, flags, environment,
                                       Wide(program.folder).c_str(), &startup, &created);
  const DWORD error = GetLastError();
  if (environment != nullptr) DestroyEnvironmentBlock(environment);
  if (!ok) {
    if (log) log("CreateProcessAsUser fail, GetLastError = " + std::to_string(error));
    return false;
  }
  const OwnedProcess started(created);
  return true;
}

bool StartProcessAsConsoleUser(const std::string& command_line,
                               const std::string& token_process_name, const LogSink& log,
                               const std::function<OsHandle()>& console_token,
                               const std::function<uint32_t()>& console_session) {
  KernelHandle token(console_token ? console_token() : kNoOsHandle);
  if (!token) {
    std::vector<std::string> refusals;
    token.reset(TokenProcessToken(
        token_process_name, console_session ? console_session() : kNoConsoleSession, &refusals));
    // Said only when no token was had: they tell why the program did not start.
    if (!token && log) {
      for (const std::string& refusal : refusals) log(refusal);
    }
  }
  if (!token) return false;
  return StartProcessWithToken(command_line, token.get(), log);
}

bool StartProcessAsConsoleUser(const std::string& command_line,
                               const std::string& token_process_name, const LogSink& log) {
  return StartProcessAsConsoleUser(command_line, token_process_name, log, ConsoleUserToken,
                                   ConsoleSessionId);
}

}  // namespace vyr
