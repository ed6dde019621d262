// config_window_bench PROGRAM [RUNS]: the Windows configuration window's time
// from launch to its window on screen. Each run starts PROGRAM (normally
// vyr_lumo_config.exe), waits until its window is visible, notes the time
// and closes it the way its close box does. Prints each run and the median.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: config_window_bench PROGRAM [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? _wtoi(argv[2]) : 5;
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    std::wstring command = L"\"" + std::wstring(argv[1]) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    LARGE_INTEGER start, shown;
    QueryPerformanceCounter(&start);
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
      fprintf(stderr, "config_window_bench: cannot start the program (%lu)\n", GetLastError());
      return 1;
    }
    HWND window = nullptr;
    // Polled: the window belongs to another process, whose messages this
    // one does not see. 30 s at most.
    for (int i = 0; i < 30000 && window == nullptr; ++i) {
      HWND found = FindWindowW(L"vyr_lumo_config_mainform", nullptr);
      if (found != nullptr && IsWindowVisible(found)) {
        window = found;
      } else {
        Sleep(1);
      }
    }
    QueryPerformanceCounter(&shown);
    if (window == nullptr) {
      fprintf(stderr, "config_window_bench: no window after 30 s\n");
      TerminateProcess(pi.hProcess, 1);
      return 1;
    }
    const double ms = 1000.0 * static_cast<double>(shown.QuadPart - start.QuadPart) /
                      static_cast<double>(frequency.QuadPart);
    times.push_back(ms);
    printf("run %d: window shown %.1f ms after launch\n", run + 1, ms);
    PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  std::sort(times.begin(), times.end());
  printf("launch to window: median %.1f ms over %d runs (min %.1f, max %.1f)\n",
         times[times.size() / 2], runs, times.front(), times.back());
  return 0;
}
