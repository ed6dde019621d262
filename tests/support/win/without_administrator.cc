/*
 * Runs a program under a copy of this process's token in which the Administrators group is
 * disabled, and collects its output through a pipe. A reader thread fills the result's output
 * while the calling thread waits for the program's exit or the limit. The thread is joined before
 * the result is returned. When the token, the pipe or the process cannot be made, the result
 * carries an error text and `started` stays false.
 */
#include "tests/support/win/without_administrator.h"

#include <windows.h>

#include "platform/win/wide_text.h"

namespace vyr::test {
namespace {

// Borrowed by the reader thread: the pipe handle and the string must outlive it.
struct Reading {
  HANDLE pipe;
  std::string* output;
};

DWORD WINAPI ReadAll(void* arg) {
  auto* r = static_cast<Reading*>(arg);
  char buffer[4096];
  DWORD n = 0;
  // ReadFile fails once the last write handle is closed and the pipe is empty, or when the read is
  // cancelled; either ends the loop.
  while (::ReadFile(r->pipe, buffer, sizeof buffer, &n, nullptr) && n > 0)
    r->output->append(buffer, n);
  return 0;
}

}  // namespace

RestrictedRun RunWithoutAdministrator(const std::string& command_line,
                                      std::chrono::milliseconds limit) {
  RestrictedRun run;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  HANDLE own = nullptr, restricted = nullptr;
  SID_AND_ATTRIBUTES admins{sid, 0};
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) ||
      !::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &own) ||
      !::CreateRestrictedToken(own, 0, 1, &admins, 0, nullptr, 0, nullptr, &restricted)) {
    run.error = "no restricted token (" + std::to_string(::GetLastError()) + ")";
    if (own != nullptr) ::CloseHandle(own);
    return run;
  }
  ::CloseHandle(own);
  // The child must inherit the write end, so the pipe is made inheritable; the read end is then
  // taken out of the inheritance.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) {
    run.error = "no pipe";
    ::CloseHandle(restricted);
    return run;
  }
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = write_end;
  si.hStdError = write_end;
  PROCESS_INFORMATION pi{};
  // CreateProcessAsUserW may write into the command line, so it gets a buffer of its own.
  std::wstring line = Wide(command_line);
  const bool started = ::CreateProcessAsUserW(restricted, nullptr, line.data(), nullptr, nullptr,
                                              TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  // Saved before the CloseHandle calls, which could change it. This process's write end has to be
  // closed as well, or the reader would never see the end of the output.
  const DWORD start_error = ::GetLastError();
  ::CloseHandle(write_end);
  ::CloseHandle(restricted);
  if (!started) {
    run.error = "cannot start it (" + std::to_string(start_error) + ")";
    ::CloseHandle(read_end);
    return run;
  }
  run.started = true;
  // The output is read beside the wait, so that a full pipe cannot hold the
  // program; it ends when the last writer (the program, its children) ends.
  Reading reading{read_end, &run.output};
  HANDLE reader = ::CreateThread(nullptr, 0, &ReadAll, &reading, 0, nullptr);
  // Past the limit, `status` keeps its initial 0xffffffff and the program is ended with that same
  // code.
  if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    run.status = code;
  } else {
    ::TerminateProcess(pi.hProcess, 0xffffffff);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // A child that outlives the program keeps the pipe open: the read is
  // given up then.
  if (reader != nullptr) {
    if (::WaitForSingleObject(reader, 5000) != WAIT_OBJECT_0) ::CancelSynchronousIo(reader);
    ::WaitForSingleObject(reader, INFINITE);
    ::CloseHandle(reader);
  }
  ::CloseHandle(read_end);
  return run;
}

}  // namespace vyr::test
