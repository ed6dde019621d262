// vyr_lumoctl.exe: see lumoctl.h. The run goes on a thread of its own so
// that Ctrl+C, Ctrl+Break and the closing of the console end it in order
// here: the port is released and the service started again if this run
// stopped it. A run that is ended outright leaves its stop to the guardian
// it started, which starts the service again.
#include <windows.h>
// Needs the types of windows.h first.
#include <shellapi.h>

#include <atomic>
#include <iostream>

#include "lumoctl/lumoctl.h"
#include "lumoctl/status_command.h"
#include "platform/service_control.h"
#include "platform/thread.h"
#include "platform/win/wide_text.h"

namespace {

using vyr::cli::Lumoctl;

// The console handler runs on a thread the system makes and gets no
// context; these two events, made before it is installed and never changed,
// are all it touches.
HANDLE end_asked = nullptr;  // set by the handler: end the run
HANDLE run_ended = nullptr;  // set by main once the run has ended in order

BOOL WINAPI OnConsoleEvent(DWORD event) {
  ::SetEvent(end_asked);
  // The process ends when this returns from a close, log-off or shutdown
  // event: the run gets what time the system allows to finish first.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    ::WaitForSingleObject(run_ended, INFINITE);
  }
  return TRUE;
}

class RunThread : public vyr::Thread {
 public:
  RunThread(Lumoctl& tool, std::vector<std::string> args, HANDLE done)
      : tool_(tool), args_(std::move(args)), done_(done) {}
  int status() const { return status_.load(); }

 protected:
  void Execute() override {
    status_.store(tool_.Run(args_));
    ::SetEvent(done_);
  }

 private:
  Lumoctl& tool_;
  const std::vector<std::string> args_;
  const HANDLE done_;
  std::atomic<int> status_{vyr::cli::kExitFailed};
};

// A line of standard input, given up when `wake` is set. A pipe is looked
// at now and then while the prompt is up (it cannot be waited on); a
// console is waited on beside `wake`, and read once it has input.
bool ReadLine(const vyr::WakeEvent& wake, std::string* line) {
  line->clear();
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  const DWORD type = ::GetFileType(in);
  for (;;) {
    if (type == FILE_TYPE_PIPE) {
      DWORD available = 0;
      if (!::PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) return !line->empty();
      if (available == 0) {
        if (wake.Wait(50)) return false;
        continue;
      }
    } else if (type == FILE_TYPE_CHAR) {
      const HANDLE handles[] = {in, wake.handle()};
      if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) return false;
    }
    if (wake.Signalled()) return false;
    char c = 0;
    DWORD n = 0;
    if (!::ReadFile(in, &c, 1, &n, nullptr) || n == 0) return !line->empty();
    if (c == '\n') {
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    *line += c;
  }
}

// True when this process has an administrator's rights now: its token
// holds the Administrators group enabled, as an elevated one does (a
// filtered token under user account control holds it for denying only).
bool RunsAsAdministrator() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  BOOL member = FALSE;
  return ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) &&
         ::CheckTokenMembership(nullptr, sid, &member) && member;
}

}  // namespace

int main() {
  // The arguments as typed, not as the code page can hold them.
  std::vector<std::string> args;
  int argc = 0;
  if (LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc)) {
    for (int i = 1; i < argc; ++i) args.push_back(vyr::Narrow(argv[i]));
    ::LocalFree(argv);
  }
  // Reading the status file holds no port and stops nothing: no run thread.
  if (!args.empty() && args[0] == "status") {
    return vyr::cli::RunStatus({args.begin() + 1, args.end()}, vyr::cli::StatusFilePath(),
                               std::cout, std::cerr);
  }
  vyr::ServiceControl control;
  control.set_stop_record(vyr::ServiceStopRecord::ForService(vyr::kDaemonServiceName));
  Lumoctl tool(std::cout, std::cerr, ReadLine, &control);
  tool.set_rights_check(RunsAsAdministrator);

  end_asked = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  run_ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (end_asked == nullptr || run_ended == nullptr || done == nullptr) {
    std::cerr << "vyr_lumoctl: cannot create an event\n";
    return vyr::cli::kExitFailed;
  }
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  RunThread run(tool, args, done);
  if (!run.Start()) {
    std::cerr << "vyr_lumoctl: cannot start a thread\n";
    return vyr::cli::kExitFailed;
  }
  const HANDLE events[] = {done, end_asked};
  if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) tool.Interrupt();
  run.WaitFor(UINT32_MAX);
  std::cout.flush();
  std::cerr.flush();
  ::SetEvent(run_ended);
  return run.status();
}
