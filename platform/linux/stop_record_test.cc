// The stop record with other processes of Linux: the parent, a reaped
// child. What it promises on both systems: stop_record_contract_test.cc.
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
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<ProcessId>(child);
}

TEST(StopRecordTest, AnotherProcesssRecordStaysAndAMissingFolderIsNotMade) {
  test::TempDir dir;
  const ServiceStopRecord record(dir / "svc.stopped");
  test::WriteFile(record.path(), Own(Parent()));
  record.Release();
  EXPECT_TRUE(FileExists(record.path()));

  std::string error;
  const ServiceStopRecord nowhere(dir / "missing/svc.stopped");
  EXPECT_FALSE(nowhere.Claim(&error));
  EXPECT_NE(error.find("missing/svc.stopped"), std::string::npos) << error;
}

TEST(StopRecordTest, ALinkIsNotFollowed) {
  test::TempDir dir;
  const ServiceStopRecord record(dir / "svc.stopped");
  test::WriteFile(dir / "elsewhere", Own(Self()));
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), record.path().c_str()), 0);
  EXPECT_FALSE(record.Names(Self(), ProcessStartTime(Self())));
  ProcessId gone = 99;
  EXPECT_TRUE(record.FindOrphan(&gone)) << "a record that cannot be read";
  EXPECT_EQ(gone, 0u);
}

TEST(StopRecordTest, AStopOfAnotherProcessIsTakenOverOnlyOnceItIsGone) {
  test::TempDir dir;
  const ServiceStopRecord record(dir / "svc.stopped");
  const ProcessId dead = DeadPid();
  struct Case {
    const char* name;
    std::optional<std::string> text;      // none: no record
    std::optional<ProcessId> taken_from;  // none: left as it is
  } cases[] = {
      {"live stopper", Own(Parent()), std::nullopt},
      {"stopper gone", std::to_string(dead) + " 12345\n", dead},
      // The pid now names a later process: the stopper is gone all the same.
      {"pid reused", std::to_string(Parent()) + " 1\n", Parent()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record.Clear();
    if (c.text) test::WriteFile(record.path(), *c.text);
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
}

}  // namespace
}  // namespace vyr
