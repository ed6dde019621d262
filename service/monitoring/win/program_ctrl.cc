// Program supervision on Windows: the console user's token (or the token of a
// process of the user's session) and CreateProcessAsUser.
#include "service/monitoring/program_ctrl.h"

#include <windows.h>
// Needs the declarations of <windows.h> before it.
#include <userenv.h>

#include <vector>

#include "platform/system_library.h"
#include "platform/win/owned_handle.h"
#include "platform/win/wide_text.h"
#include "service/monitoring/process_list.h"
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

OsHandle TokenProcessToken(const std::string& token_process_name) {
  size_t start = 0;
  while (start <= token_process_name.size()) {
    size_t end = token_process_name.find(',', start);
    if (end == std::string::npos) end = token_process_name.size();
    const std::string name = token_process_name.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    const uint32_t pid = FindProcessId(name);
    if (pid == 0) continue;
    const KernelHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | READ_CONTROL, FALSE, pid));
    if (!process) continue;
    HANDLE token = nullptr;
    if (OpenProcessToken(process.get(), kTokenRights, &token)) return token;
  }
  return kNoOsHandle;
}

bool StartProcessWithToken(const std::string& command_line, OsHandle token, const LogSink& log) {
  void* environment = nullptr;
  if (!CreateEnvironmentBlock(&environment, token, FALSE)) environment = nullptr;
  // The system may write into the command line it is given.
  std::wstring line = Wide(command_line);
  wchar_t desktop[] = L"winsta0\\default";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop;
  PROCESS_INFORMATION created{};
  const DWORD flags =
      CREATE_DEFAULT_ERROR_MODE | (environment != nullptr ? CREATE_UNICODE_ENVIRONMENT : 0);
  const BOOL ok = CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, flags,
                                       environment, nullptr, &startup, &created);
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
                               const std::function<OsHandle()>& console_token) {
  KernelHandle token(console_token ? console_token() : kNoOsHandle);
  if (!token) token.reset(TokenProcessToken(token_process_name));
  if (!token) return false;
  return StartProcessWithToken(command_line, token.get(), log);
}

bool StartProcessAsConsoleUser(const std::string& command_line,
                               const std::string& token_process_name, const LogSink& log) {
  return StartProcessAsConsoleUser(command_line, token_process_name, log, ConsoleUserToken);
}

}  // namespace vyr
