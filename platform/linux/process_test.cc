// Starting programs on Linux: the detached start and the tool run. The
// command line's words and the search path: process_test.cc.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/wake_event.h"
#include "tests/support/linux/processes.h"

namespace vyr {
namespace {

using test::TempDir;
using test::WaitUntil;
using Words = std::vector<std::string>;

TEST(SpawnDetachedTest, ReportsWhyAProgramCouldNotRun) {
  TempDir dir;
  test::WriteFile(dir / "not_executable", "#!/bin/sh\n", 0644);
  struct Case {
    Words argv;
    std::string path;
    int err;
    std::string working_dir = "";
  };
  const Case cases[] = {
      {{"vyr-no-such-program"}, "PATH=/usr/bin:/bin", ENOENT},
      {{dir / "missing"}, "PATH=/usr/bin", ENOENT},
      {{"not_executable"}, "PATH=" + dir.path(), EACCES},
      {{dir / "not_executable"}, "PATH=/usr/bin", EACCES},
      {{""}, "PATH=/usr/bin", EINVAL},
      {{"true"}, "PATH=/usr/bin:/bin", 0},
      {{"true"}, "PATH=/usr/bin:/bin", ENOENT, dir / "no-such-folder"},
      {{"true"}, "PATH=/usr/bin:/bin", ENOTDIR, dir / "not_executable"},
  };
  for (const Case& c : cases) {
    SpawnRequest request;
    request.argv = c.argv;
    request.env = {c.path};
    request.working_dir = c.working_dir;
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
// standard streams on /dev/null, no other descriptor, no blocked signal, the
// folder it is given as its current folder, and it is not a child of the
// service.
TEST(SpawnDetachedTest, StartsTheProgramCleanAndDetached) {
  TempDir dir;
  // Unique per run: a copy killed by an earlier run may still be exiting.
  const std::string name = "vyr_spawn_clean_" + std::to_string(getpid());
  const std::string exe = test::CopyOfProgram("/bin/sleep", dir / name);

  int leaked = open("/dev/zero", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(leaked, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  SpawnRequest request;
  request.argv = {exe, "30"};
  request.env = {"VYR_MARK=1"};
  request.working_dir = dir.path();
  int err = SpawnDetached(request);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leaked);
  ASSERT_EQ(err, 0);

  pid_t pid = 0;
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<pid_t> pids = test::ProcessesOf(exe);
    if (pids.size() == 1) pid = pids[0];
    return pid != 0;
  }));
  std::string proc = "/proc/" + std::to_string(pid);

  // Right after exec the dynamic loader still holds the libraries it maps, so
  // the descriptors are judged once they are down to what the program keeps;
  // an inherited one would stay and fail the comparison at the deadline.
  const Words expected{"0->/dev/null", "1->/dev/null", "2->/dev/null"};
  std::vector<std::string> fds;
  WaitUntil(
      [&] {
        fds.clear();
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
          fds.push_back(entry.path().filename().string() + "->" +
                        std::filesystem::read_symlink(entry.path(), ec).string());
        }
        std::sort(fds.begin(), fds.end());
        return fds == expected;
      },
      std::chrono::milliseconds(3000));
  EXPECT_EQ(fds, expected);

  std::string status = ReadFile(proc + "/status").value_or("");
  EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_EQ(status.find("\nPPid:\t" + std::to_string(getpid()) + "\n"), std::string::npos);
  EXPECT_EQ(ReadFile(proc + "/environ"), std::string("VYR_MARK=1", 11));
  EXPECT_NE(getsid(pid), getsid(0));
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd", ec),
            std::filesystem::canonical(dir.path()));

  kill(pid, SIGKILL);
}

// Tool runs: every way a run ends, each leaving no child behind.
TEST(RunToolTest, CapturesOutputAndTellsHowTheToolEnded) {
  struct Case {
    Words argv;
    ToolResult::End end;
    int exit_status;
    std::string output;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, ToolResult::End::kExited, 3, "out\n"},
      {{"sh", "-c", "printf 'a\\0b'"}, ToolResult::End::kExited, 0, std::string("a\0b", 3)},
      {{"/bin/sh", "-c", "kill -TERM $$"}, ToolResult::End::kSignalled, -1, ""},
      {{"/bin/sh", "-c", "exec cat"}, ToolResult::End::kExited, 0, ""},  // stdin is /dev/null
      {{"vyr-no-such-tool"}, ToolResult::End::kNotStarted, -1, ""},
      {{""}, ToolResult::End::kNotStarted, -1, ""},
  };
  for (const Case& c : cases) {
    ToolRun run;
    run.argv = c.argv;
    run.timeout_ms = 10000;
    const ToolResult result = RunTool(run);
    EXPECT_EQ(result.end, c.end) << c.argv[0];
    EXPECT_EQ(result.exit_status, c.exit_status) << c.argv[0];
    EXPECT_EQ(result.output, c.output) << c.argv[0];
    EXPECT_EQ(result.Succeeded(), c.end == ToolResult::End::kExited && c.exit_status == 0);
  }
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunToolTest, OutputBeyondTheLimitIsDropped) {
  ToolRun run;
  run.argv = {"/bin/sh", "-c", "head -c 100000 /dev/zero"};
  run.output_limit = 10;
  const ToolResult result = RunTool(run);
  EXPECT_TRUE(result.Succeeded());
  EXPECT_EQ(result.output, std::string(10, '\0'));
}

TEST(RunToolTest, TimeOutAndCancelKillTheWholeGroup) {
  TempDir dir;
  const std::string marker = dir / "grandchild";
  // The tool leaves a grandchild that holds its output open: the kill must
  // reach it too, or the run would wait for it.
  const Words argv = {"/bin/sh", "-c", "sleep 30 & echo $! > " + marker + "; wait"};
  WakeEvent wake;
  for (const bool by_cancel : {false, true}) {
    SCOPED_TRACE(by_cancel ? "cancel" : "time-out");
    std::remove(marker.c_str());
    ToolRun run;
    run.argv = argv;
    run.timeout_ms = by_cancel ? 30000 : 300;
    run.cancel = &wake;
    std::thread canceller;
    if (by_cancel) {
      canceller = std::thread([&] {
        WaitUntil([&] { return ReadFile(marker).value_or("").ends_with("\n"); });
        wake.Signal();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    const ToolResult result = RunTool(run);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(result.end, by_cancel ? ToolResult::End::kCancelled : ToolResult::End::kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const std::string grandchild = ReadFile(marker).value_or("");
    ASSERT_FALSE(grandchild.empty());
    const pid_t pid = static_cast<pid_t>(std::stol(grandchild));
    // The grandchild was adopted elsewhere; once killed it vanishes or is a zombie.
    EXPECT_TRUE(WaitUntil([&] {
      const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
      return stat.empty() || stat.find(") Z ") != std::string::npos;
    })) << "the grandchild survived";
  }
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A tool given its own environment sees only that, searched on its PATH;
// the run still ends in each way it can.
TEST(RunToolTest, ToolWithItsOwnEnvironment) {
  struct Case {
    Words argv;
    ToolResult::End end;
    std::string output;
  };
  const Case cases[] = {
      {{"sh", "-c", "echo \"$VYR_X|$HOME\""}, ToolResult::End::kExited, "1|\n"},
      {{"vyr-no-such-tool"}, ToolResult::End::kNotStarted, ""},
      {{"sh", "-c", "sleep 30"}, ToolResult::End::kTimedOut, ""},
  };
  for (const Case& c : cases) {
    ToolRun run;
    run.argv = c.argv;
    run.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "VYR_X=1"};
    run.timeout_ms = 1000;
    const ToolResult result = RunTool(run);
    EXPECT_EQ(result.end, c.end) << c.argv.back();
    EXPECT_EQ(result.output, c.output) << c.argv.back();
    if (c.end == ToolResult::End::kNotStarted) {
      EXPECT_EQ(result.error, ENOENT);
    }
  }
  ToolRun shared;
  shared.argv = {"true"};
  shared.env = std::vector<std::string>{};
  shared.capture_output = false;
  EXPECT_EQ(RunTool(shared).error, EINVAL) << "another environment needs a captured run";
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunToolTest, ToolTakesTheGivenIdentity) {
  if (geteuid() != 0) GTEST_SKIP() << "changing identity needs root";
  ToolRun run;
  run.argv = {"/bin/sh", "-c", "echo $(id -u) $(id -g) $(id -G)"};
  run.credentials = SpawnCredentials{65534, 65534, {65534, 4}};
  run.timeout_ms = 10000;
  const ToolResult result = RunTool(run);
  EXPECT_TRUE(result.Succeeded());
  EXPECT_EQ(result.output, "65534 65534 65534 4\n");
}

TEST(RunToolTest, WithoutCaptureTheToolSharesTheCallersStreams) {
  ToolRun run;
  run.argv = {"/bin/sh", "-c", "test \"$(ps -o pgid= -p $$)\" -eq \"$(ps -o pgid= -p $PPID)\""};
  run.capture_output = false;
  EXPECT_TRUE(RunTool(run).Succeeded()) << "the tool runs in the caller's process group";
  EXPECT_EQ(CommandText({"systemctl", "enable", "x.service"}), "systemctl enable x.service");
}

}  // namespace
}  // namespace vyr
