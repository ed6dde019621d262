// Small helpers of the Windows process tests: the folder of the test
// programs, the children's records and their stop event. Folders, files and
// waits are the support core's (tests/support/test_support.h).
#pragma once

#include <windows.h>

#include <chrono>
#include <string>

#include "tests/support/test_support.h"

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

/// The value of "name=value" line `name` in `record`, or empty.
inline std::string RecordValue(const std::string& record, const std::string& name) {
  const std::string text = "\n" + record;
  const std::string key = "\n" + name + "=";
  const size_t pos = text.find(key);
  if (pos == std::string::npos) return {};
  const size_t start = pos + key.size();
  return text.substr(start, text.find('\n', start) - start);
}

/// How long the process tests wait for what a child program does.
inline constexpr std::chrono::milliseconds kChildWait{20000};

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
