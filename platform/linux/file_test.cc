// The Linux file helpers: what only Linux has. What they promise on both
// systems: file_contract_test.cc.
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"

namespace vyr {
namespace {

using test::TempDir;

TEST(File, ReadsASizelessProcFileToItsEnd) {
  // A /proc file reports no size; it is read to its end all the same.
  const std::optional<std::string> stat = ReadFile("/proc/self/stat");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->find(std::to_string(getpid())), 0u);
}

TEST(File, ReplaceKeepsModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "f";
  std::string error;
  ASSERT_TRUE(ReplaceFile(path, "one", &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(ReplaceFile(path, "two", &error)) << error;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(path), "two");
  EXPECT_FALSE(ReplaceFile(dir / "no/such/folder/f", "x", &error));
  EXPECT_NE(error.find("cannot open folder"), std::string::npos) << error;
}

TEST(File, DirName) {
  EXPECT_EQ(DirName("/etc/x.toml"), "/etc");
  EXPECT_EQ(DirName("/x"), "/");
  EXPECT_EQ(DirName("x"), ".");
}

TEST(File, WriteAllWritesEverythingOrFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_TRUE(WriteAll(fds[1], "hello"));
  char buf[8] = {};
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 5);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(WriteAll(fds[1], "x")) << "a closed descriptor";
}

TEST(File, WriteLockExcludesASecondHolder) {
  TempDir dir;
  const std::string path = dir / "settings";
  FileWriteLock first;
  std::string error;
  ASSERT_TRUE(first.Acquire(path, &error)) << error;
  // flock locks belong to the open file: a second open in this process
  // contends just as another process would.
  const int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the first holder keeps it";
  ::close(fd);
}

}  // namespace
}  // namespace vyr
