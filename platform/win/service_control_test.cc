// Service control against the service control manager of the test's Wine
// prefix, with the tests' own service (tests/win/test_service.cc) standing in
// for the daemon.
#include "platform/service_control.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/tick.h"
#include "platform/win/owned_handle.h"
#include "tests/support/timing_slack.h"
#include "tests/win/installed_test_service.h"

namespace vyr {
namespace {

class ServiceControlWinTest : public ::testing::Test {
 protected:
  // The test service under a name of this test's own, with `options`.
  void Install(const std::string& options) {
    const std::string name =
        std::string("vyr_ctl_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string why;
    ASSERT_TRUE(service_.Install(name, options, &why)) << why;
  }

  ServiceControl Control() const { return ServiceControl(service_.name()); }

  // A sleep that notes each pause it is asked for.
  ServiceControl::SleepFn Noting() {
    return [this](uint32_t ms) {
      pauses_.push_back(ms);
      return ServiceControl::PlainSleep(ms);
    };
  }

  test::InstalledTestService service_;
  std::vector<uint32_t> pauses_;
};

TEST_F(ServiceControlWinTest, StartAndStopWaitThroughThePendingStates) {
  Install("--start-ms 400 --stop-ms 400 --hint-ms 150");
  EXPECT_EQ(Control().QueryState(), ServiceState::kStopped);
  std::string error;
  ASSERT_TRUE(Control().StartAndWait(Noting(), &error)) << error;
  EXPECT_EQ(Control().QueryState(), ServiceState::kRunning);
  // The service said when to look again.
  ASSERT_FALSE(pauses_.empty());
  for (uint32_t pause : pauses_) EXPECT_EQ(pause, 150u);

  pauses_.clear();
  ASSERT_TRUE(Control().StopAndWait(Noting(), &error)) << error;
  EXPECT_EQ(Control().QueryState(), ServiceState::kStopped);
  EXPECT_FALSE(pauses_.empty());
  EXPECT_EQ(service_.Events(), "start\nstop\nstopped\n");

  // What is asked for already holds: nothing to wait for.
  ASSERT_TRUE(Control().StopAndWait(Noting(), &error)) << error;
  ASSERT_TRUE(Control().StartAndWait(Noting(), &error)) << error;
  ASSERT_TRUE(Control().StartAndWait(Noting(), &error)) << error;
  EXPECT_EQ(Control().QueryState(), ServiceState::kRunning);
}

// A service that ends its process as soon as it has stopped, while another
// thread looks at its state (as the window does): the stop is seen however
// soon after the control the process has gone.
TEST_F(ServiceControlWinTest, StopOfAServiceWhoseProcessEndsAtOnce) {
  Install("");
  for (int round = 0; round < 5; ++round) {
    std::string error;
    ASSERT_TRUE(Control().StartAndWait(ServiceControl::PlainSleep, &error)) << round << error;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done) service_.State();
    });
    const bool stopped = Control().StopAndWait(ServiceControl::PlainSleep, &error);
    done = true;
    watcher.join();
    ASSERT_TRUE(stopped) << round << " " << error;
    EXPECT_EQ(Control().QueryState(), ServiceState::kStopped);
  }
}

// A wait hint of 0 would have the manager asked back to back.
TEST_F(ServiceControlWinTest, ZeroWaitHintPollsAtAShortPace) {
  Install("--stop-ms 300 --hint-ms 0");
  ASSERT_TRUE(service_.StartAndWaitRunning());
  std::string error;
  ASSERT_TRUE(Control().StopAndWait(Noting(), &error)) << error;
  ASSERT_FALSE(pauses_.empty());
  for (uint32_t pause : pauses_) EXPECT_EQ(pause, 100u);
}

TEST_F(ServiceControlWinTest, MissingServiceReadsAsStoppedAndIsNotChanged) {
  const ServiceControl missing("vyr_ctl_no_such_service");
  std::string why;
  EXPECT_EQ(missing.QueryState(&why), ServiceState::kStopped);
  EXPECT_NE(why.find("OpenService vyr_ctl_no_such_service"), std::string::npos) << why;
  for (const bool start : {false, true}) {
    std::string error;
    EXPECT_FALSE(start ? missing.StartAndWait(ServiceControl::PlainSleep, &error)
                       : missing.StopAndWait(ServiceControl::PlainSleep, &error));
    EXPECT_NE(error.find("OpenService"), std::string::npos) << error;
  }
}

// A service that never leaves stop pending: the wait ends at the bound, and
// no pause reaches past it.
TEST_F(ServiceControlWinTest, StopOfAServiceThatHangsEndsAtTheBound) {
  Install("--hang-stop --hint-ms 5000");
  ASSERT_TRUE(service_.StartAndWaitRunning());
  ServiceControl control = Control();
  control.set_wait_bound_ms(600);
  const uint64_t begin = MonotonicMs();
  std::string error;
  EXPECT_FALSE(control.StopAndWait(Noting(), &error));
  const uint64_t elapsed = MonotonicMs() - begin;
  EXPECT_NE(error.find("still stop pending after 600 ms"), std::string::npos) << error;
  EXPECT_GE(elapsed, 600u);
  EXPECT_LT(elapsed, test::SlackMs(5000));
  for (uint32_t pause : pauses_) EXPECT_LE(pause, 600u);
  EXPECT_EQ(control.QueryState(), ServiceState::kPending);
}

// A stop request of the waiting thread ends the wait at its next pause.
TEST_F(ServiceControlWinTest, WaitEndsEarlyWhenTheSleepSaysSo) {
  Install("--hang-stop --hint-ms 200");
  ASSERT_TRUE(service_.StartAndWaitRunning());
  std::string error;
  EXPECT_FALSE(Control().StopAndWait([](uint32_t) { return false; }, &error));
  EXPECT_NE(error.find("ended early"), std::string::npos) << error;
}

TEST_F(ServiceControlWinTest, StartThatFailsEndsTheWait) {
  Install("--fail-start --start-ms 200 --hint-ms 100");
  std::string error;
  EXPECT_FALSE(Control().StartAndWait(ServiceControl::PlainSleep, &error));
  EXPECT_NE(error.find("did not start"), std::string::npos) << error;
  EXPECT_EQ(Control().QueryState(), ServiceState::kStopped);
}

// A check point that goes back means the service gave up: the wait ends.
TEST_F(ServiceControlWinTest, CheckPointGoingBackEndsTheWait) {
  Install("--check-point-back --stop-ms 1500 --hint-ms 300");
  ASSERT_TRUE(service_.StartAndWaitRunning());
  std::string error;
  EXPECT_FALSE(Control().StopAndWait(ServiceControl::PlainSleep, &error));
  EXPECT_NE(error.find("check point went back"), std::string::npos) << error;
}

// The record of a stop whose maker has gone is taken over; a stop of this
// process's own is not an orphan, and a start drops it. A stop that is
// still pending takes no second stop control: it is waited for.
TEST_F(ServiceControlWinTest, StopRecordOfAGoneProcessIsTakenOver) {
  Install("--hint-ms 100");
  ASSERT_TRUE(service_.StartAndWaitRunning());
  char dir[MAX_PATH] = {};
  ASSERT_GT(::GetTempPathA(sizeof dir, dir), 0u);
  const std::string path = std::string(dir) + service_.name() + ".stopped";
  ::DeleteFileA(path.c_str());
  ServiceControl control = Control();
  control.set_stop_record(ServiceStopRecord(path));

  std::string error;
  ASSERT_TRUE(ServiceStopRecord(path).Claim(&error)) << error;
  ASSERT_TRUE(control.StopAndWait(ServiceControl::PlainSleep, &error)) << error;
  EXPECT_FALSE(control.TakeOverOrphanedStop());

  // A process that has ended since it stopped the service.
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  char command[] = "cmd.exe /c exit 0";
  ASSERT_TRUE(::CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &si, &pi));
  {
    const OwnedProcess ended(pi);
    ::WaitForSingleObject(ended.process.get(), 20000);
  }
  {
    const KernelHandle f(::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(f);
    const std::string text = std::to_string(pi.dwProcessId) + " 1\n";
    DWORD written = 0;
    ::WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  ProcessId gone = 0;
  EXPECT_TRUE(control.TakeOverOrphanedStop(&gone));
  EXPECT_EQ(gone, pi.dwProcessId);
  ASSERT_TRUE(control.StartAndWait(ServiceControl::PlainSleep, &error)) << error;
  EXPECT_EQ(::GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace vyr
