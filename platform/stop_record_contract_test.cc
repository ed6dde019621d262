// What the stop record promises on both systems.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/file.h"
#include "platform/stop_record.h"
#include "tests/support/test_support.h"

// The Windows header names its own function ReplaceFile.
#undef ReplaceFile

namespace vyr {
namespace {

std::string Own(ProcessId pid) {
  return std::to_string(pid) + " " + std::to_string(ProcessStartTime(pid)) + "\n";
}

void Put(const std::string& path, const std::string& text) {
  std::string error;
  ASSERT_TRUE(ReplaceFile(path, text, &error)) << error;
}

TEST(StopRecordContract, ClaimedByThisProcessAndReleasedOnlyByIt) {
  const test::TempDir dir;
  const ServiceStopRecord record(dir / "svc.stopped");
  const ProcessId self = CurrentProcessId();
  std::string error;
  ASSERT_TRUE(record.Claim(&error)) << error;
  EXPECT_EQ(ReadFile(record.path()).value_or(""), Own(self));
  EXPECT_TRUE(record.Names(self, ProcessStartTime(self)));
  EXPECT_FALSE(record.Names(self, ProcessStartTime(self) + 1));
  record.Release();
  EXPECT_FALSE(FileExists(record.path()));

  // Another process's record stays (this pid with another start time: a
  // process gone before this one got its number); Clear removes whatever
  // is there.
  const std::string other = std::to_string(self) + " 1\n";
  Put(record.path(), other);
  record.Release();
  EXPECT_EQ(ReadFile(record.path()).value_or(""), other);
  record.Clear();
  EXPECT_FALSE(FileExists(record.path()));
}

TEST(StopRecordContract, OnlyAStopOfAProcessThatIsGoneIsTakenOver) {
  const test::TempDir dir;
  const ServiceStopRecord record(dir / "svc.stopped");
  const ProcessId self = CurrentProcessId();
  struct Case {
    const char* name;
    std::optional<std::string> text;      // none: no record
    std::optional<ProcessId> taken_from;  // none: left as it is
  } cases[] = {
      {"no record", std::nullopt, std::nullopt},
      {"this process", Own(self), std::nullopt},
      // The pid now names a later process: the stopper is gone all the same.
      {"pid reused", std::to_string(self) + " 1\n", self},
      {"unreadable", std::string("garbage"), 0},
      {"empty", std::string(), 0},
      {"no line end", std::to_string(self) + " 1", 0},
      {"pid zero", std::string("0 1\n"), 0},
      {"pid beyond the system's", std::to_string(uint64_t{kHighestProcessId} + 1) + " 1\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record.Clear();
    if (c.text) Put(record.path(), *c.text);
    ProcessId gone = 99;
    EXPECT_EQ(record.FindOrphan(), c.taken_from.has_value());
    EXPECT_EQ(record.TakeOverOrphan(&gone), c.taken_from.has_value());
    if (c.taken_from) {
      EXPECT_EQ(gone, *c.taken_from);
      EXPECT_EQ(ReadFile(record.path()).value_or(""), Own(self)) << "now this process's";
    } else if (c.text) {
      EXPECT_EQ(ReadFile(record.path()).value_or(""), *c.text) << "left as it was";
    } else {
      EXPECT_FALSE(FileExists(record.path()));
    }
  }
  EXPECT_NE(ProcessStartTime(self), 0u);
}

TEST(StopRecordContract, PathInFolderAddsOneSeparator) {
  const std::string joined = PathInFolder("dir", "name");
  ASSERT_EQ(joined.size(), 8u);
  EXPECT_EQ(joined.substr(0, 3), "dir");
  EXPECT_EQ(joined.substr(4), "name");
  EXPECT_EQ(PathInFolder(joined.substr(0, 4), "name"), joined) << "a separator is not doubled";
  EXPECT_EQ(PathInFolder("", "name"), "name");
}

}  // namespace
}  // namespace vyr
