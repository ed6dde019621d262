// Small helpers of the Windows process tests: a private folder, the folder of
// the test programs, file reading and waits with a deadline.
#pragma once

#include <windows.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace vyr::wintest {

/// The folder of the running test program (the test programs lie beside it).
inline std::string ProgramFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text(path, length);
  return text.substr(0, text.find_last_of("\\/"));
}

/// The file name of the running test program.
inline std::string ProgramFileName() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text(path, length);
  return text.substr(text.find_last_of("\\/") + 1);
}

/// A new empty folder under the system's temporary folder, removed with its
/// files (one level) at the end.
class TempFolder {
 public:
  TempFolder() {
    char base[MAX_PATH];
    GetTempPathA(MAX_PATH, base);
    for (unsigned n = GetTickCount();; ++n) {
      path_ = std::string(base) + "vyr-test-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(n);
      if (CreateDirectoryA(path_.c_str(), nullptr)) break;
    }
  }
  ~TempFolder() {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((path_ + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        DeleteFileA((path_ + "\\" + found.cFileName).c_str());
      } while (FindNextFileA(search, &found));
      FindClose(search);
    }
    RemoveDirectoryA(path_.c_str());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

inline std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

/// The value of "name=value" line `name` in `record`, or empty.
inline std::string RecordValue(const std::string& record, const std::string& name) {
  const std::string text = "\n" + record;
  const std::string key = "\n" + name + "=";
  const size_t pos = text.find(key);
  if (pos == std::string::npos) return {};
  const size_t start = pos + key.size();
  return text.substr(start, text.find('\n', start) - start);
}

/// Checks `condition` until it holds or `limit` has passed; true when it held.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

/// A named event that the test child waits on; set when the test ends, so
/// that no child outlives its test.
class StopEvent {
 public:
  explicit StopEvent(const std::string& tag)
      : name_("vyr-test-stop-" + std::to_string(GetCurrentProcessId()) + "-" + tag),
        event_(CreateEventA(nullptr, TRUE, FALSE, name_.c_str())) {}
  ~StopEvent() {
    SetEvent(event_);
    CloseHandle(event_);
  }
  /// Tells the children waiting on it to end.
  void Set() { SetEvent(event_); }
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  HANDLE event_;
};

}  // namespace vyr::wintest
