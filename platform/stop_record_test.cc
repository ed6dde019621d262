/*
 * Checks the stop record against real processes on a POSIX system: the test itself, its live
 * parent and a forked child that has already ended. The first test follows one record through
 * claim, release and clearing, the second runs a table of record texts through TakeOverOrphan().
 * Both compare the file's content with what Own() builds from a pid and its current start time.
 */
#include "platform/stop_record.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "platform/file.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

ProcessId Self() { return static_cast<ProcessId>(::getpid()); }
ProcessId Parent() { return static_cast<ProcessId>(::getppid()); }

std::string Own(ProcessId pid) {
  return std::to_string(pid) + " " + std::to_string(ProcessStartTime(pid)) + "\n";
}

// A child that has ended and been reaped: its pid names no process now.
ProcessId DeadPid() {
  const pid_t child = ::fork();
  // _exit() skips the exit handlers and stdio buffers that the child copied from the test program.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<ProcessId>(child);
}

TEST(StopRecordTest, ClaimedByThisProcessAndReleasedOnlyByIt) {
  test::TempDir dir;
  const ServiceStopRecord record(dir / "svc.stopped");
  std::string error;
  ASSERT_TRUE(record.Claim(&error)) << error;
  EXPECT_EQ(ReadFile(record.path()).value_or(""), Own(Self()));
  record.Release();
  EXPECT_FALSE(FileExists(record.path()));

  // Another process's record stays; Clear removes whatever is there.
  test::WriteFile(record.path(), Own(Parent()));
  // The parent is alive but is not this process, so Release() must leave its record.
  record.Release();
  EXPECT_TRUE(FileExists(record.path()));
  record.Clear();
  EXPECT_FALSE(FileExists(record.path()));

  // The folder does not exist, so the claim must fail with the path in its error.
  const ServiceStopRecord nowhere(dir / "missing/svc.stopped");
  EXPECT_FALSE(nowhere.Claim(&error));
  EXPECT_NE(error.find("missing/svc.stopped"), std::string::npos) << error;
}

TEST(StopRecordTest, OnlyAStopOfAProcessThatIsGoneIsTakenOver) {
  test::TempDir dir;
  const ServiceStopRecord record(dir / "svc.stopped");
  const ProcessId dead = DeadPid();
  struct Case {
    const char* name;
    std::optional<std::string> text;      // none: no record
    std::optional<ProcessId> taken_from;  // none: left as it is
  } cases[] = {
      {"no record", std::nullopt, std::nullopt},
      {"live stopper", Own(Parent()), std::nullopt},
      {"this process", Own(Self()), std::nullopt},
      {"stopper gone", std::to_string(dead) + " 12345\n", dead},
      // The pid now names a later process: the stopper is gone all the same.
      {"pid reused", std::to_string(Parent()) + " 1\n", Parent()},
      {"unreadable", std::string("garbage"), 0},
      {"empty", std::string(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a record, which "no record" must not find.
    record.Clear();
    if (c.text) test::WriteFile(record.path(), *c.text);
    // No case expects 99, so a match below proves that TakeOverOrphan() set the pid, even when it
    // is 0.
    ProcessId gone = 99;
    EXPECT_EQ(record.TakeOverOrphan(&gone), c.taken_from.has_value());
    if (c.taken_from) {
      EXPECT_EQ(gone, *c.taken_from);
      EXPECT_EQ(ReadFile(record.path()).value_or(""), Own(Self())) << "now this process's";
    } else if (c.text) {
      EXPECT_EQ(ReadFile(record.path()).value_or(""), *c.text) << "left as it was";
    } else {
      EXPECT_FALSE(FileExists(record.path()));
    }
  }
  EXPECT_EQ(ProcessStartTime(dead), 0u);
  EXPECT_NE(ProcessStartTime(Self()), 0u);
}

}  // namespace
}  // namespace vyr
