// A service for tests that stop and start "the service" without the daemon:
// it registers with the service control manager, runs until it is stopped
// and reports its states the way the test asks.
//   vyr_test_service.exe NAME [--start-ms N] [--stop-ms N] [--hint-ms N]
//                        [--hang-stop] [--check-point-back] [--fail-start]
// NAME: the name the test registered it under;
// --start-ms and --stop-ms: how long it stays start or stop pending (0);
// --hint-ms: the wait hint it reports while pending (0); --hang-stop: it
// stays stop pending with the same check point until its process is ended;
// --check-point-back: while stop pending, its check point goes from 2 to 1;
// --fail-start: it stops again at once with ERROR_SERVICE_SPECIFIC_ERROR 42.
// Each step it takes is written, one word a line, to the file named after
// the program with "." NAME ".events" appended.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Options {
  DWORD start_ms = 0;
  DWORD stop_ms = 0;
  DWORD hint_ms = 0;
  bool hang_stop = false;
  bool check_point_back = false;
  bool fail_start = false;
};

Options options;
SERVICE_STATUS_HANDLE status_handle = nullptr;
HANDLE stop_event = nullptr;
std::string events_path;

void Record(const char* what) {
  if (FILE* f = std::fopen(events_path.c_str(), "a")) {
    std::fprintf(f, "%s\n", what);
    std::fclose(f);
  }
}

void Report(DWORD state, DWORD check_point, DWORD exit_code = NO_ERROR, DWORD specific_code = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWin32ExitCode = exit_code;
  status.dwServiceSpecificExitCode = specific_code;
  status.dwCheckPoint = check_point;
  status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : options.hint_ms;
  ::SetServiceStatus(status_handle, &status);
}

// Stays in the pending `state` for `ms`, its check point going up every
// 50 ms.
void Pending(DWORD state, DWORD ms) {
  DWORD check_point = 1;
  Report(state, check_point);
  const ULONGLONG end = ::GetTickCount64() + ms;
  while (::GetTickCount64() < end) {
    ::Sleep(50);
    Report(state, ++check_point);
  }
}

DWORD WINAPI Handler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    ::SetEvent(stop_event);
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, char** argv) {
  status_handle = ::RegisterServiceCtrlHandlerExA(argv[0], Handler, nullptr);
  if (status_handle == nullptr) return;
  Record("start");
  Pending(SERVICE_START_PENDING, options.start_ms);
  if (options.fail_start) {
    Record("failed");
    Report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 42);
    return;
  }
  Report(SERVICE_RUNNING, 0);
  ::WaitForSingleObject(stop_event, INFINITE);
  Record("stop");
  if (options.hang_stop) {
    Report(SERVICE_STOP_PENDING, 1);
    ::Sleep(INFINITE);
  }
  if (options.check_point_back) {
    Report(SERVICE_STOP_PENDING, 2);
    ::Sleep(options.stop_ms);
    Report(SERVICE_STOP_PENDING, 1);
    ::Sleep(options.stop_ms);
  } else {
    Pending(SERVICE_STOP_PENDING, options.stop_ms);
  }
  Record("stopped");
  Report(SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "vyr_test_service: no service name\n");
    return 2;
  }
  std::string name = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto number = [&](DWORD* out) {
      if (i + 1 >= argc) return false;
      *out = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
      return true;
    };
    bool ok = true;
    if (arg == "--start-ms") {
      ok = number(&options.start_ms);
    } else if (arg == "--stop-ms") {
      ok = number(&options.stop_ms);
    } else if (arg == "--hint-ms") {
      ok = number(&options.hint_ms);
    } else if (arg == "--hang-stop") {
      options.hang_stop = true;
    } else if (arg == "--check-point-back") {
      options.check_point_back = true;
    } else if (arg == "--fail-start") {
      options.fail_start = true;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "vyr_test_service: bad argument %s\n", arg.c_str());
      return 2;
    }
  }
  char self[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, self, sizeof self);
  events_path = std::string(self) + "." + name + ".events";
  stop_event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SERVICE_TABLE_ENTRYA table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherA(table)) {
    std::fprintf(stderr, "vyr_test_service: not started by the service control manager (%lu)\n",
                 ::GetLastError());
    return 1;
  }
  return 0;
}
