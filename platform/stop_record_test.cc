#include "platform/stop_record.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

std::string Own(pid_t pid) {
  return std::to_string(pid) + " " + std::to_string(ProcessStartTime(pid)) + "\n";
}

// A child that has ended and been reaped: its pid names no process now.
pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(StopRecordTest, ClaimedByThisProcessAndReleasedOnlyByIt) {
  test::TempDir dir;
  const ServiceStopRecord record(dir / "svc.stopped");
  std::string error;
  ASSERT_TRUE(record.Claim(&error)) << error;
  EXPECT_EQ(ReadFile(record.path()).value_or(""), Own(::getpid()));
  record.Release();
  EXPECT_FALSE(FileExists(record.path()));

  // Another process's record stays; Clear removes whatever is there.
  test::WriteFile(record.path(), Own(::getppid()));
  record.Release();
  EXPECT_TRUE(FileExists(record.path()));
  record.Clear();
  EXPECT_FALSE(FileExists(record.path()));

  const ServiceStopRecord nowhere(dir / "missing/svc.stopped");
  EXPECT_FALSE(nowhere.Claim(&error));
  EXPECT_NE(error.find("missing/svc.stopped"), std::string::npos) << error;
}

TEST(StopRecordTest, OnlyAStopOfAProcessThatIsGoneIsTakenOver) {
  test::TempDir dir;
  const ServiceStopRecord record(dir / "svc.stopped");
  const pid_t dead = DeadPid();
  const std::string live = Own(::getppid());
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no record
    pid_t taken_from;                 // 0: left as it is
  } cases[] = {
      {"no record", std::nullopt, 0},
      {"live stopper", live, 0},
      {"this process", Own(::getpid()), 0},
      {"stopper gone", std::to_string(dead) + " 12345\n", dead},
      // The pid now names a later process: the stopper is gone all the same.
      {"pid reused", std::to_string(::getppid()) + " 1\n", ::getppid()},
      {"unreadable", std::string("garbage"), -1},
      {"empty", std::string(), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record.Clear();
    if (c.text) test::WriteFile(record.path(), *c.text);
    EXPECT_EQ(record.TakeOverOrphan(), c.taken_from);
    if (c.taken_from != 0) {
      EXPECT_EQ(ReadFile(record.path()).value_or(""), Own(::getpid())) << "now this process's";
    } else if (c.text) {
      EXPECT_EQ(ReadFile(record.path()).value_or(""), *c.text) << "left as it was";
    } else {
      EXPECT_FALSE(FileExists(record.path()));
    }
  }
  EXPECT_EQ(ProcessStartTime(dead), 0u);
  EXPECT_NE(ProcessStartTime(::getpid()), 0u);
}

}  // namespace
}  // namespace vyr
