// What the file helpers promise on both systems.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <string>

#include "platform/file.h"
#include "platform/stop_record.h"
#include "tests/support/test_support.h"

// The Windows header names its own function ReplaceFile.
#undef ReplaceFile

namespace vyr {
namespace {

// How many entries the folder `dir` holds.
size_t EntriesIn(const std::string& dir) {
  // A folder that cannot be opened gives the end iterator instead of an exception, so the count is
  // 0 and the caller's check fails with its own message.
  std::error_code ignored;
  const std::filesystem::directory_iterator entries(dir, ignored);
  return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

TEST(FileContract, ReadsWholeFilesAndTellsWhyNot) {
  const test::TempDir dir;
  const std::string big(100000, 'x');  // more than one read's buffer
  std::string error;
  ASSERT_TRUE(ReplaceFile(dir / "big", big, &error)) << error;
  EXPECT_EQ(ReadFile(dir / "big"), big);
  // Set to 0 first, so that ENOENT can only come from the failed read.
  int err = 0;
  EXPECT_FALSE(ReadFile(dir / "missing", &err));
  EXPECT_EQ(err, ENOENT);
  EXPECT_FALSE(FileExists(dir / "missing"));
}

TEST(FileContract, ReplaceWritesWholeFilesAndLeavesNoTemporaryFile) {
  const test::TempDir dir;
  const std::string sub = dir / "sub";
  const std::string path = PathInFolder(sub, "settings.txt");
  std::string error;
  ASSERT_TRUE(MakeFolders(DirName(path), &error)) << error;
  // Text mode on just the writing or just the reading side would alter the \r\n on Windows, so the
  // bytes must match exactly.
  ASSERT_TRUE(ReplaceFile(path, "first\r\n", &error)) << error;
  EXPECT_EQ(ReadFile(path).value_or(""), "first\r\n");
  // The file now exists with 7 bytes. A size of exactly 100000 afterwards shows that it was
  // replaced; appending would give 100007.
  ASSERT_TRUE(ReplaceFile(path, std::string(100000, 'x'), &error)) << error;
  EXPECT_EQ(ReadFile(path).value_or("").size(), 100000u);
  EXPECT_TRUE(FileExists(path));
  // Only settings.txt may remain; a temporary file beside it would make 2.
  EXPECT_EQ(EntriesIn(sub), 1u) << "a temporary file was left";
}

TEST(FileContract, MakeFoldersMakesEveryMissingLevel) {
  const test::TempDir dir;
  const std::string deep = PathInFolder(PathInFolder(dir / "a", "b"), "c");
  std::string error;
  ASSERT_TRUE(MakeFolders(deep, &error)) << error;
  EXPECT_TRUE(FileExists(deep));
  EXPECT_TRUE(MakeFolders(deep, &error)) << "an existing folder is no error";
}

TEST(FileContract, AppendAddsToTheEndAndMakesAMissingFile) {
  const test::TempDir dir;
  const std::string path = dir / "log";
  std::string error;
  ASSERT_TRUE(AppendFileSynced(path, "one\n", &error)) << error;
  // Had this call truncated the file, only the second line would be read back.
  ASSERT_TRUE(AppendFileSynced(path, "two\n", &error)) << error;
  EXPECT_EQ(ReadFile(path).value_or(""), "one\ntwo\n");
}

}  // namespace
}  // namespace vyr
