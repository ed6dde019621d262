// The stand-in for rasdial.exe (platform/win/rasdial_stub.cc) for the tests
// of the dial-up module and of the dial-up decision: named to the dial-up
// module through its test-only setting, recording its calls in a file of the
// test's own.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/win/remote_access.h"
#include "tests/support/test_support.h"

namespace vyr::test {

class RasdialStandIn {
 public:
  /// Makes the dial-up module launch the stand-in, and names its record
  /// file in VYR_RASDIAL_RECORD, for the object's lifetime.
  RasdialStandIn() : record_(dir_ / "calls"), record_variable_("VYR_RASDIAL_RECORD", record_) {
    SetRasdialForTesting(StandInFolder() + "\\rasdial.exe");
  }
  ~RasdialStandIn() { SetRasdialForTesting(""); }
  RasdialStandIn(const RasdialStandIn&) = delete;
  RasdialStandIn& operator=(const RasdialStandIn&) = delete;

  /// The folder of the stand-in, rasdial.exe alone, beside the test program.
  static std::string StandInFolder() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    const std::string program(path, length);
    return program.substr(0, program.find_last_of("\\/")) + "\\rasdial-stub";
  }

  /// The system folder, where the system's own rasdial.exe would lie.
  static std::string SystemFolder() {
    char folder[MAX_PATH];
    const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
    return std::string(folder, length);
  }

  /// Leaves the system's own tool to the launches; false when the system
  /// has one, which a launch would then start.
  bool Hide() {
    if (GetFileAttributesA((SystemFolder() + "\\rasdial.exe").c_str()) != INVALID_FILE_ATTRIBUTES)
      return false;
    SetRasdialForTesting("");
    return true;
  }

  /// The stand-in's calls, one line each (every argument ended by '|'),
  /// once there are `count` of them, or those there are when the limit for
  /// a child program passes.
  std::vector<std::string> AwaitCalls(size_t count) {
    std::vector<std::string> calls;
    WaitUntil(
        [&] {
          calls.clear();
          const std::string text = ReadWholeFile(record_).value_or("");
          for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
               start = end + 1)
            calls.push_back(text.substr(start, end - start));
          return calls.size() >= count;
        },
        std::chrono::milliseconds(20000));
    return calls;
  }

 private:
  TempDir dir_;
  std::string record_;
  ScopedEnv record_variable_;
};

}  // namespace vyr::test
