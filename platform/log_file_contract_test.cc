// What the log's file promises on both systems.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/file.h"
#include "platform/log_file.h"
#include "platform/stop_record.h"
#include "tests/support/test_support.h"

// The Windows header names its own function ReplaceFile.
#undef ReplaceFile

namespace vyr {
namespace {

// A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes on.
void Put(const std::string& path, const std::string& text) {
  std::string error;
  ASSERT_TRUE(ReplaceFile(path, text, &error)) << error;
}

TEST(LogFileContract, AppendsWholeLinesAndTellsItsSize) {
  const test::TempDir dir;
  const std::string path = dir / "vyr_log.txt";
  Put(path, "old\r\n");
  LogFileHandle file;
  ASSERT_EQ(file.Open(path), LogFileHandle::OpenResult::kOpened);
  int64_t size = 0;
  ASSERT_TRUE(file.Size(&size));
  // Three letters plus CR and LF: opening kept the existing content.
  EXPECT_EQ(size, 5);
  EXPECT_EQ(file.AppendWhole("one\r\n"), LogFileHandle::WriteResult::kWritten);
  EXPECT_EQ(file.AppendWhole("two\r\n"), LogFileHandle::WriteResult::kWritten);
  ASSERT_TRUE(file.Size(&size));
  // 5 bytes from before and two appended lines of 5 each.
  EXPECT_EQ(size, 15);
  // Shared: an administrator may read it while it is open.
  EXPECT_EQ(ReadFile(path).value_or(""), "old\r\none\r\ntwo\r\n");
  file.Close();
  EXPECT_FALSE(file.IsOpen());
}

TEST(LogFileContract, MovedOrDeletedLogIsNoLongerNamedByItsPath) {
  const test::TempDir dir;
  const std::string path = dir / "vyr_log.txt";
  LogFileHandle file;
  ASSERT_EQ(file.Open(path), LogFileHandle::OpenResult::kOpened);
  EXPECT_TRUE(file.IsNamedBy(path));
  ASSERT_TRUE(RenameFileAt(path, dir / "moved.txt"));
  // The open handle followed the file to its new name, so nothing is left at `path`.
  EXPECT_FALSE(file.IsNamedBy(path));
  Put(path, "another file\r\n");
  // A file exists at `path` again, but it is not the open one: what counts is the file's identity,
  // not its name.
  EXPECT_FALSE(file.IsNamedBy(path));
  file.Close();
  ASSERT_EQ(file.Open(path), LogFileHandle::OpenResult::kOpened);
  // Only opening again moves the handle to the new file.
  EXPECT_TRUE(file.IsNamedBy(path));
}

TEST(LogFileContract, WhatIsNoFileIsRefusedAndAMissingFolderIsTriedLater) {
  const test::TempDir dir;
  std::string error;
  ASSERT_TRUE(MakeFolders(dir / "sub", &error)) << error;
  LogFileHandle file;
  EXPECT_EQ(file.Open(dir / "sub"), LogFileHandle::OpenResult::kNotRegular);
  std::string why;
  // Open creates a missing file but not a missing folder.
  EXPECT_EQ(file.Open(PathInFolder(dir / "missing", "vyr_log.txt"), &why),
            LogFileHandle::OpenResult::kUnavailable);
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(file.Open(""), LogFileHandle::OpenResult::kUnavailable);
  EXPECT_FALSE(file.IsOpen());
}

TEST(LogFileContract, RenameReplacesTheOlderCopyAndDeleteSaysWhetherItDid) {
  const test::TempDir dir;
  const std::string path = dir / "vyr_log.txt";
  Put(path, "current\r\n");
  Put(path + ".1", "older\r\n");
  EXPECT_TRUE(RenameFileAt(path, path + ".1"));
  EXPECT_EQ(ReadFile(path + ".1").value_or(""), "current\r\n");
  // The first rename used up the source, so there is nothing to move. The delete that succeeds
  // next shows that the failed rename left the target in place.
  EXPECT_FALSE(RenameFileAt(path, path + ".1"));
  EXPECT_TRUE(DeleteFileAt(path + ".1"));
  // The file went with the first delete, and deleting nothing counts as a failure.
  EXPECT_FALSE(DeleteFileAt(path + ".1"));
}

}  // namespace
}  // namespace vyr
