// The real vyr_lumoctl.exe against the simulated board on the COM port that
// tests/win/with_sim.sh gives (VYR_TEST_PORT), with the tests' own service
// registered as vyr_lumo_service standing in for the daemon.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/board_lock.h"
#include "platform/settings_store.h"
#include "platform/stop_record.h"
#include "platform/win/owned_handle.h"
#include "platform/win/wide_text.h"
#include "tests/support/test_support.h"
#include "tests/win/installed_test_service.h"

namespace vyr {
namespace {

// This program's folder, with a trailing backslash.
std::string OwnFolder() {
  char self[MAX_PATH] = {};
  ::GetModuleFileNameA(nullptr, self, sizeof self);
  std::string dir(self);
  dir.erase(dir.find_last_of("\\/") + 1);
  return dir;
}

struct Result {
  int status = -1;
  std::string output;  // standard output and error, as they came
};

// Runs `command_line` to its end (60 s at most), `input` on its standard
// input.
Result RunProgram(const std::string& command_line, const std::string& input) {
  Result result;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  KernelHandle out_read, out_write, in_read, in_write;
  if (!::CreatePipe(out_read.receive(), out_write.receive(), &inherit, 0) ||
      !::CreatePipe(in_read.receive(), in_write.receive(), &inherit, 0)) {
    return result;
  }
  ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(in_write.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read.get();
  si.hStdOutput = out_write.get();
  si.hStdError = out_write.get();
  PROCESS_INFORMATION pi{};
  std::string line = command_line;
  const bool started =
      ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  out_write.reset();
  in_read.reset();
  if (started) {
    DWORD written = 0;
    if (!input.empty())
      ::WriteFile(in_write.get(), input.data(), static_cast<DWORD>(input.size()), &written,
                  nullptr);
  }
  in_write.reset();
  if (!started) return result;
  const OwnedProcess program(pi);
  // Read until the program closes its end; the pipe's end is the run's end.
  char buf[4096];
  DWORD got = 0;
  while (::ReadFile(out_read.get(), buf, sizeof buf, &got, nullptr) && got > 0)
    result.output.append(buf, got);
  out_read.reset();
  if (::WaitForSingleObject(program.process.get(), 60000) == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(program.process.get(), &code);
    result.status = static_cast<int>(code);
  } else {
    ::TerminateProcess(program.process.get(), 1);
  }
  for (size_t at; (at = result.output.find("\r\n")) != std::string::npos;)
    result.output.erase(at, 1);
  return result;
}

// A program started with its output gathered in a file, to be waited for
// or ended later.
class Started {
 public:
  bool Start(const std::string& command_line, const std::string& output_file) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const KernelHandle out(::CreateFileA(output_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                         &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    KernelHandle in_read;
    if (!out || !::CreatePipe(in_read.receive(), in_write_.receive(), &inherit, 0)) return false;
    ::SetHandleInformation(in_write_.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read.get();
    si.hStdOutput = out.get();
    si.hStdError = out.get();
    std::string line = command_line;
    PROCESS_INFORMATION pi{};
    const bool ok = ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                     nullptr, &si, &pi);
    if (ok) {
      pid_ = pi.dwProcessId;
      process_.reset(pi.hProcess);
      thread_.reset(pi.hThread);
    }
    return ok;
  }
  ~Started() {
    if (process_) ::TerminateProcess(process_.get(), 1);
  }
  DWORD pid() const { return pid_; }
  /// Ends it outright, as a kill does.
  void Kill() {
    ::TerminateProcess(process_.get(), 9);
    ::WaitForSingleObject(process_.get(), 10000);
  }

 private:
  DWORD pid_ = 0;
  KernelHandle process_;
  KernelHandle thread_;
  KernelHandle in_write_;
};

class LumoctlWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("VYR_TEST_PORT");
    if (port == nullptr) GTEST_SKIP() << "no simulated board: run through tests/win/with_sim.sh";
    port_ = port;
    // Settings and stop records of the test's own.
    settings_ = "HKEY_LOCAL_MACHINE\\Software\\Tolvar\\VYR Lumo tests\\lumoctl" +
                std::to_string(::GetCurrentProcessId());
    settings_env_.emplace("VYR_LUMO_SETTINGS", settings_);
    runtime_ = runtime_dir_.path();
    runtime_env_.emplace("VYR_LUMO_RUNTIME_DIR", runtime_);
    std::string why;
    ASSERT_TRUE(
        service_.Install(kDaemonServiceName, "--start-ms 200 --stop-ms 200 --hint-ms 100", &why))
        << why;
  }

  void TearDown() override {
    service_.Remove();
    const std::string sub = settings_.substr(settings_.find('\\') + 1);
    ::RegDeleteKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), KEY_WOW64_32KEY, 0);
  }

  static std::string Command(const std::string& args) {
    return "\"" + OwnFolder() + "..\\bin\\vyr_lumoctl.exe\" " + args;
  }

  Result Run(const std::string& args, const std::string& input = "") {
    const std::string command = Command(args);
    Result r = RunProgram(command, input);
    output_ = r.output;
    return r;
  }
  bool Printed(const std::string& text) const { return output_.find(text) != std::string::npos; }
  size_t At(const std::string& text) const { return output_.find(text); }

  std::optional<SettingValue> Stored(const char* name) {
    SettingsStore store;
    if (!store.Open(settings_)) return std::nullopt;
    return store.Read(name);
  }

  std::string port_;
  std::string settings_;
  std::optional<test::ScopedEnv> settings_env_;
  test::TempDir runtime_dir_;
  std::string runtime_;
  std::optional<test::ScopedEnv> runtime_env_;
  std::string output_;
  test::InstalledTestService service_;
};

// The service runs: stopped for the run, started again after it.
TEST_F(LumoctlWinTest, RunningServiceIsStoppedForTheRunAndStartedAgain) {
  ASSERT_TRUE(service_.StartAndWaitRunning());
  const Result r = Run("show --port " + port_);
  ASSERT_EQ(r.status, 0) << r.output;
  const size_t stopped = At("Stopped vyr_lumo_service while the port is in use.");
  ASSERT_NE(stopped, std::string::npos) << r.output;
  EXPECT_GT(At("Board: VYR Lumo v2.3.1"), stopped) << r.output;
  EXPECT_NE(At("Supported: yes"), std::string::npos) << r.output;
  EXPECT_GT(At("Started vyr_lumo_service again."), At("Watchdog period:")) << r.output;
  EXPECT_EQ(service_.State(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(service_.Events(), "start\nstop\nstopped\nstart\n");
  // The stop was this run's own and is over: no record is left.
  EXPECT_EQ(::GetFileAttributesA((runtime_ + "\\vyr_lumo_service.stopped").c_str()),
            INVALID_FILE_ATTRIBUTES);
}

// Stopped, it stays stopped; find stores the port; set writes the board and
// the life period; send reports the acknowledgement and asks before a reset.
TEST_F(LumoctlWinTest, FindSetAndSendWithTheServiceStopped) {
  Result r = Run("find --save");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Printed(port_ + ": found VYR Lumo v2.3.1")) << r.output;
  EXPECT_FALSE(Printed("Trying COM1")) << r.output;
  EXPECT_FALSE(Printed("Stopped vyr_lumo_service")) << r.output;
  ASSERT_TRUE(Stored("vyr_com_port"));
  EXPECT_EQ(Stored("vyr_com_port")->text, port_);

  // The port of the settings from here on.
  r = Run("set period=90 pc-width-ms=75");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Printed("Watchdog period: 90 s")) << r.output;
  EXPECT_TRUE(Printed("PC reset width: 60 ms")) << r.output;
  ASSERT_TRUE(Stored("life_beakon_period_ms"));
  EXPECT_EQ(Stored("life_beakon_period_ms")->integer, 30000);

  r = Run("send timer-stop");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Printed("timer-stop: acknowledged by the board on " + port_)) << r.output;
  r = Run("send pc-reset", "n\n");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(Printed("pc-reset not sent")) << r.output;

  const std::pair<std::string, const char*> bad[] = {
      {"set period=0", "period=0 is out of range 1..65535"},
      {"frobnicate", "unknown command"},
      {"show --port", "needs a port name"},
  };
  for (const auto& [args, message] : bad) {
    EXPECT_EQ(Run(args).status, 2) << args;
    EXPECT_TRUE(Printed(message)) << output_;
  }
  r = Run("show --port COM9");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Printed(
      "port COM9 is not listed (under HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM)"))
      << r.output;

  EXPECT_EQ(service_.State(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(service_.Events(), "");
}

// One user of the board at a time: while a run holds it (at its prompt,
// the port open), a second run says who holds it and since when, and
// refuses; once the first has been ended outright, --wait gets the board.
TEST_F(LumoctlWinTest, ASecondRunRefusesWhileTheFirstHoldsTheBoard) {
  Started first;
  ASSERT_TRUE(
      first.Start(Command("send --port " + port_ + " timer-init"), runtime_ + "\\first.txt"));
  LockHolder holder;
  const std::string lock = runtime_ + "\\vyr_lumo_service.board.lock";
  ASSERT_TRUE(test::WaitUntil(
      [&] { return BoardLock::ReadHolder(lock, &holder) && holder.pid == first.pid(); },
      test::milliseconds(20000)));
  Result r = Run("show --port " + port_);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_TRUE(Printed("the board is in use by process " + std::to_string(first.pid()) +
                      " (vyr_lumoctl send) since "))
      << r.output;
  first.Kill();
  r = Run("show --wait --port " + port_);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Printed("Board: VYR Lumo v2.3.1")) << r.output;
}

// Ended outright before or after its stop took effect, a run leaves the
// service to its guardian, which starts it again within the bound.
TEST_F(LumoctlWinTest, ARunEndedOutrightLeavesTheServiceRunningAgain) {
  const std::string record = runtime_ + "\\vyr_lumo_service.stopped";
  for (const DWORD at : {DWORD{SERVICE_RUNNING}, DWORD{SERVICE_STOPPED}}) {
    SCOPED_TRACE(at == SERVICE_RUNNING ? "before the stop took effect" : "after the stop");
    if (service_.State() != SERVICE_RUNNING) {
      ASSERT_TRUE(service_.StartAndWaitRunning());
    }
    Started tool;
    ASSERT_TRUE(tool.Start(Command("show --port " + port_), runtime_ + "\\tool.txt"));
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          return ::GetFileAttributesA(record.c_str()) != INVALID_FILE_ATTRIBUTES &&
                 (at == SERVICE_RUNNING || service_.State() == SERVICE_STOPPED);
        },
        test::milliseconds(20000)));
    tool.Kill();
    const ULONGLONG killed = ::GetTickCount64();
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          return service_.State() == SERVICE_RUNNING &&
                 ::GetFileAttributesA(record.c_str()) == INVALID_FILE_ATTRIBUTES;
        },
        test::milliseconds(10000)))
        << service_.Events();
    std::fprintf(stderr, "running again %llu ms after the kill\n", ::GetTickCount64() - killed);
    // The guardian lets go of the lock as it ends.
    const Result r = Run("show --wait --port " + port_);
    EXPECT_EQ(r.status, 0) << r.output;
  }
}

// Whatever opens the board's lock the moment a pausing run is ended (here
// this test, opening it for reading with read sharing only, which keeps
// every later opener for writing out), the service runs again within the
// bound: the guardian waits for the lock only briefly, then starts it
// without. A round in which the guardian opened the lock first proves
// nothing and is run again.
TEST_F(LumoctlWinTest, ALockOpenedByAnotherProcessKeepsTheServiceStoppedOnlyBriefly) {
  const std::string record = runtime_ + "\\vyr_lumo_service.stopped";
  const std::wstring lock = Wide(runtime_ + "\\vyr_lumo_service.board.lock");
  auto exists = [](const std::string& path) {
    return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  bool kept_out = false;
  for (int round = 0; round < 5 && !kept_out; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (service_.State() != SERVICE_RUNNING) {
      ASSERT_TRUE(service_.StartAndWaitRunning());
    }
    Started tool;
    ASSERT_TRUE(tool.Start(Command("show --port " + port_), runtime_ + "\\tool.txt"));
    ASSERT_TRUE(
        test::WaitUntil([&] { return exists(record) && service_.State() == SERVICE_STOPPED; },
                        test::milliseconds(20000)));
    // Opens the lock as soon as it can: not while the run holds it.
    std::atomic<bool> give_up{false};
    std::atomic<bool> record_left{false};
    std::atomic<bool> got{false};
    KernelHandle held;
    std::thread opener([&] {
      while (!give_up.load()) {
        const HANDLE h = ::CreateFileW(lock.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
          record_left = exists(record);
          held.reset(h);
          got = true;
          return;
        }
      }
    });
    tool.Kill();
    const ULONGLONG killed = ::GetTickCount64();
    const bool opened = test::WaitUntil([&] { return got.load(); }, test::milliseconds(20000));
    give_up = true;
    opener.join();
    ASSERT_TRUE(opened) << "the lock was never free after the run ended";
    kept_out = record_left.load();
    const bool runs =
        test::WaitUntil([&] { return service_.State() == SERVICE_RUNNING && !exists(record); },
                        test::milliseconds(10000));
    EXPECT_TRUE(runs) << service_.Events();
    if (!kept_out || !runs) continue;
    const ULONGLONG after = ::GetTickCount64() - killed;
    EXPECT_LT(after, 10000u);
    std::fprintf(stderr, "lock held elsewhere: running again %llu ms after the kill\n", after);
    // Once the lock is let go, the next run has the board.
    held.reset();
    const Result r = Run("show --wait --port " + port_);
    EXPECT_EQ(r.status, 0) << r.output;
  }
  EXPECT_TRUE(kept_out) << "the guardian opened the lock first in every round";
}

// A stop that cannot be recorded is not made, and the run says why.
TEST_F(LumoctlWinTest, AStopThatCannotBeRecordedIsNotMade) {
  ASSERT_TRUE(service_.StartAndWaitRunning());
  const std::string record = runtime_ + "\\vyr_lumo_service.stopped";
  ASSERT_TRUE(::CreateDirectoryA(record.c_str(), nullptr));
  const Result r = Run("show --port " + port_);
  ::RemoveDirectoryA(record.c_str());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Printed("vyr_lumo_service is not stopped: cannot record the stop")) << r.output;
  EXPECT_EQ(service_.State(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(service_.Events(), "start\n");
}

TEST_F(LumoctlWinTest, HelpSaysWhereThisSystemKeepsPortsAndSettings) {
  const Result r = Run("--help");
  ASSERT_EQ(r.status, 0);
  for (const char* text :
       {"find [--save]", "SERIALCOMM", "HKEY_LOCAL_MACHINE\\Software\\Tolvar", "Exit status: 0"})
    EXPECT_TRUE(Printed(text)) << text;
}

}  // namespace
}  // namespace vyr
