#include "service/monitoring/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/test_support.h"
#include "service/monitoring/program_ctrl.h"

namespace vyr {
namespace {

using test::TempDir;
using test::WaitUntil;
using Words = std::vector<std::string>;

TEST(SplitCommandLineTest, SplitsLikeAShellWithoutExpansion) {
  struct Case {
    std::string line;
    Words words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"prog", {"prog"}},
      {"  prog   a\tb\nc  ", {"prog", "a", "b", "c"}},
      {"'a b' c", {"a b", "c"}},
      {"'a \\ \"b\"'", {"a \\ \"b\""}},
      {"\"a 'b' \\\"c\\\" \\\\ \\$d \\n\"", {"a 'b' \"c\" \\ $d \\n"}},
      {"a\\ b \\'c\\\"", {"a b", "'c\""}},
      {"x'y'\"z\"w", {"xyzw"}},
      {"'' \"\"", {"", ""}},
      {"$HOME ~ *.txt `id` $(id)", {"$HOME", "~", "*.txt", "`id`", "$(id)"}},
      {"a\\\nb", {"ab"}},
      {"/bin/sh -c 'id -u > /tmp/out'", {"/bin/sh", "-c", "id -u > /tmp/out"}},
  };
  for (const Case& c : cases) {
    Words words{"stale"};
    EXPECT_TRUE(SplitCommandLine(c.line, &words)) << c.line;
    EXPECT_EQ(words, c.words) << c.line;
  }
}

TEST(SplitCommandLineTest, RejectsUnbalancedQuotesAndATrailingBackslash) {
  for (const char* line : {"'abc", "a \"bc", "\"a\\\"", "abc\\", "'a'\"b"}) {
    Words words{"kept"};
    EXPECT_FALSE(SplitCommandLine(line, &words)) << line;
    EXPECT_EQ(words, Words{"kept"}) << line;
  }
}

TEST(ExecCandidatesTest, SearchesPathOnlyForBareNames) {
  EXPECT_EQ(ExecCandidates("sh", "/bin:/usr/bin/"), (Words{"/bin/sh", "/usr/bin/sh"}));
  EXPECT_EQ(ExecCandidates("sh", "::/opt/x:"), (Words{"/opt/x/sh"}));
  EXPECT_EQ(ExecCandidates("./tool", "/bin"), (Words{"./tool"}));
  EXPECT_EQ(ExecCandidates("/usr/bin/env", "/bin"), (Words{"/usr/bin/env"}));
  EXPECT_EQ(ExecCandidates("sh", ""), Words{});
  EXPECT_EQ(ExecCandidates("", "/bin"), Words{});
  Words unset = ExecCandidates("sh", nullptr);
  EXPECT_NE(std::find(unset.begin(), unset.end(), "/usr/bin/sh"), unset.end());
}

TEST(SpawnDetachedTest, ReportsWhyAProgramCouldNotRun) {
  TempDir dir;
  test::WriteFile(dir / "not_executable", "#!/bin/sh\n", 0644);
  struct Case {
    Words argv;
    std::string path;
    int err;
  };
  const Case cases[] = {
      {{"vyr-no-such-program"}, "PATH=/usr/bin:/bin", ENOENT},
      {{dir / "missing"}, "PATH=/usr/bin", ENOENT},
      {{"not_executable"}, "PATH=" + dir.path(), EACCES},
      {{dir / "not_executable"}, "PATH=/usr/bin", EACCES},
      {{""}, "PATH=/usr/bin", EINVAL},
      {{"true"}, "PATH=/usr/bin:/bin", 0},
  };
  for (const Case& c : cases) {
    SpawnRequest request;
    request.argv = c.argv;
    request.env = {c.path};
    EXPECT_EQ(SpawnDetached(request), c.err) << c.argv[0];
  }
}

TEST(SpawnDetachedTest, LeavesNoChildToReap) {
  SpawnRequest request;
  request.argv = {"/bin/sh", "-c", "exit 3"};
  request.env = CurrentEnvironment();
  ASSERT_EQ(SpawnDetached(request), 0);
  ASSERT_EQ(SpawnDetached(request), 0);
  // Neither a running nor an exited child of ours is left.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The program starts with nothing of the service's but its environment: its
// standard streams on /dev/null, no other descriptor, no blocked signal, and it
// is not a child of the service.
TEST(SpawnDetachedTest, StartsTheProgramCleanAndDetached) {
  TempDir dir;
  // Unique per run: a copy killed by an earlier run may still be exiting.
  const std::string name = "vyr_spawn_clean_" + std::to_string(getpid());
  const std::string exe = dir / name;
  std::filesystem::copy_file("/bin/sleep", exe);
  chmod(exe.c_str(), 0755);

  int leaked = open("/dev/zero", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(leaked, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  SpawnRequest request;
  request.argv = {exe, "30"};
  request.env = {"VYR_MARK=1"};
  int err = SpawnDetached(request);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leaked);
  ASSERT_EQ(err, 0);

  uint32_t pid = 0;
  ASSERT_TRUE(WaitUntil([&] { return (pid = FindProcessId(name)) != 0; }));
  std::string proc = "/proc/" + std::to_string(pid);

  std::vector<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    fds.push_back(entry.path().filename().string() + "->" +
                  std::filesystem::read_symlink(entry.path()).string());
  }
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (Words{"0->/dev/null", "1->/dev/null", "2->/dev/null"}));

  std::string status = ReadFile(proc + "/status").value_or("");
  EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_EQ(status.find("\nPPid:\t" + std::to_string(getpid()) + "\n"), std::string::npos);
  EXPECT_EQ(ReadFile(proc + "/environ"), std::string("VYR_MARK=1", 11));
  EXPECT_NE(getsid(pid_t(pid)), getsid(0));

  kill(pid_t(pid), SIGKILL);
}

}  // namespace
}  // namespace vyr
