// What the file helpers promise on both systems.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/file.h"
#include "platform/test_folder.h"

// The Windows header names its own function ReplaceFile.
#undef ReplaceFile

namespace vyr {
namespace {

TEST(FileContract, ReadsWholeFilesAndTellsWhyNot) {
  const TestFolder dir("vyr_file_contract");
  const std::string big(100000, 'x');  // more than one read's buffer
  std::string error;
  ASSERT_TRUE(ReplaceFile(dir / "big", big, &error)) << error;
  EXPECT_EQ(ReadFile(dir / "big"), big);
  int err = 0;
  EXPECT_FALSE(ReadFile(dir / "missing", &err));
  EXPECT_EQ(err, ENOENT);
  EXPECT_FALSE(FileExists(dir / "missing"));
}

TEST(FileContract, ReplaceWritesWholeFilesAndLeavesNoTemporaryFile) {
  const TestFolder dir("vyr_file_contract");
  const std::string sub = dir / "sub";
  const std::string path = PathInFolder(sub, "settings.txt");
  std::string error;
  ASSERT_TRUE(MakeFolders(DirName(path), &error)) << error;
  ASSERT_TRUE(ReplaceFile(path, "first\r\n", &error)) << error;
  EXPECT_EQ(ReadFile(path).value_or(""), "first\r\n");
  ASSERT_TRUE(ReplaceFile(path, std::string(100000, 'x'), &error)) << error;
  EXPECT_EQ(ReadFile(path).value_or("").size(), 100000u);
  EXPECT_TRUE(FileExists(path));
  EXPECT_EQ(TestFolder::EntriesIn(sub), 1u) << "a temporary file was left";
}

TEST(FileContract, MakeFoldersMakesEveryMissingLevel) {
  const TestFolder dir("vyr_file_contract");
  const std::string deep = PathInFolder(PathInFolder(dir / "a", "b"), "c");
  std::string error;
  ASSERT_TRUE(MakeFolders(deep, &error)) << error;
  EXPECT_TRUE(FileExists(deep));
  EXPECT_TRUE(MakeFolders(deep, &error)) << "an existing folder is no error";
}

TEST(FileContract, AppendAddsToTheEndAndMakesAMissingFile) {
  const TestFolder dir("vyr_file_contract");
  const std::string path = dir / "log";
  std::string error;
  ASSERT_TRUE(AppendFileSynced(path, "one\n", &error)) << error;
  ASSERT_TRUE(AppendFileSynced(path, "two\n", &error)) << error;
  EXPECT_EQ(ReadFile(path).value_or(""), "one\ntwo\n");
}

}  // namespace
}  // namespace vyr
