#include "service/monitoring/program_ctrl.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "service/monitoring/process_test_util.h"

extern char** environ;

namespace vyr {
namespace {

using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;
using Lines = std::vector<std::string>;

/// A child of the test, killed and reaped at the end.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

pid_t SpawnSleep(const std::string& exe) {
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("30"), nullptr};
  pid_t pid = 0;
  return posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

std::string CopyOfSleep(const TempDir& dir, const std::string& name) {
  std::string exe = dir / name;
  std::filesystem::copy_file("/bin/sleep", exe);
  chmod(exe.c_str(), 0755);
  return exe;
}

TEST(ProcessNameMatchesTest, FileNameOrWholeTextIgnoringAsciiCase) {
  struct Case {
    const char* exe_text;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"/usr/bin/firefox-esr", "firefox-esr", true},
      {"/usr/bin/Firefox-ESR", "FIREFOX-esr", true},
      {"Notepad.EXE", "notepad.exe", true},
      {"/usr/bin/firefox-esr", "/USR/BIN/Firefox-esr", true},
      {"/usr/bin/firefox-esr", "/usr/local/bin/firefox-esr", false},
      {"firefox-esr", "/usr/bin/firefox-esr", false},  // only a file name is known
      {"/usr/bin/firefox-esr", "bin/firefox-esr", false},
      {"/usr/bin/firefox-esr", "firefox", false},
      {"/opt/Ärger", "Ärger", true},
      {"/opt/Ärger", "ärger", false},  // non-ASCII letters compare exactly
      {"/opt/ÄRGER", "Ärger", true},
      {"/opt/ß@[`{", "ß@[`{", true},
      {"/opt/@[`{", "`{@[", false},
      {"/opt/x@", "X`", false},  // '@' and '`' sit next to 'A'/'a' but are no letters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessNameMatches(c.exe_text, c.name), c.match) << c.exe_text << " / " << c.name;
  }
}

TEST(ProcessListTest, ReadsExecutableTextsFromAProcFolder) {
  TempDir proc;
  std::filesystem::create_directories(proc / "12");
  std::filesystem::create_symlink("/usr/bin/Foo Bar (deleted)", proc / "12/exe");
  WriteFile(proc / "12/cmdline", std::string("other\0", 6));
  WriteFile(proc / "3/cmdline", std::string("/opt/bar/Tool\0--x\0", 18));
  WriteFile(proc / "3/comm", "Tool\n");
  WriteFile(proc / "5/cmdline", "");
  WriteFile(proc / "5/comm", "kthreadd\n");
  WriteFile(proc / "100/comm", "dup\n");
  WriteFile(proc / "20/comm", "dup\n");
  WriteFile(proc / "self/comm", "only_self\n");
  WriteFile(proc / "4/comm", "ghost\n");
  WriteFile(proc / "4/stat", "4 (ghost) x) Z 1 4 4 0 -1\n");
  WriteFile(proc / "9/comm", "ghost\n");
  WriteFile(proc / "9/stat", "9 (ghost) x) S 1 9 9 0 -1\n");

  EXPECT_EQ(ProcessExeText(12, proc.path()), "/usr/bin/Foo Bar");
  EXPECT_EQ(ProcessExeText(3, proc.path()), "/opt/bar/Tool");
  EXPECT_EQ(ProcessExeText(5, proc.path()), "kthreadd");
  EXPECT_EQ(ProcessExeText(77, proc.path()), "");

  EXPECT_EQ(FindProcessId("foo bar", proc.path()), 12u);
  EXPECT_EQ(FindProcessId("/usr/bin/foo bar", proc.path()), 12u);
  EXPECT_EQ(FindProcessId("tool", proc.path()), 3u);
  EXPECT_EQ(FindProcessId("KTHREADD", proc.path()), 5u);
  EXPECT_EQ(FindProcessId("dup", proc.path()), 20u);  // numeric order, not name order
  EXPECT_EQ(FindProcessId("only_self", proc.path()), 0u);
  EXPECT_EQ(FindProcessId("ghost", proc.path()), 9u);  // 4 has exited
  EXPECT_FALSE(IsProcessRunning("other", proc.path()));
  EXPECT_TRUE(IsProcessRunning("dup", proc.path()));
  EXPECT_FALSE(IsProcessRunning("dup", proc / "missing"));
}

TEST(ProcessListTest, FindsRealProcessesByNameAndPath) {
  TempDir dir;
  std::string exe = CopyOfSleep(dir, "VyrTestProc");
  std::string other = CopyOfSleep(dir, "VyrÄtest");
  Child first(SpawnSleep(exe));
  Child second(SpawnSleep(exe));
  Child third(SpawnSleep(other));
  ASSERT_GT(first.pid(), 0);
  ASSERT_GT(second.pid(), 0);
  ASSERT_GT(third.pid(), 0);
  // posix_spawn returns once the program runs; the exe link may lag a moment.
  ASSERT_TRUE(WaitUntil([&] { return ProcessExeText(third.pid()) == other; }));
  ASSERT_TRUE(WaitUntil([&] { return ProcessExeText(first.pid()) == exe; }));
  ASSERT_TRUE(WaitUntil([&] { return ProcessExeText(second.pid()) == exe; }));

  uint32_t lowest = uint32_t(std::min(first.pid(), second.pid()));
  EXPECT_EQ(FindProcessId("vyrtestproc"), lowest);
  EXPECT_EQ(FindProcessId("VYRTESTPROC"), lowest);
  EXPECT_EQ(FindProcessId(exe), lowest);
  std::string upper_path = exe;
  for (char& c : upper_path) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  EXPECT_EQ(FindProcessId(upper_path), lowest);
  EXPECT_TRUE(IsProcessRunning("vyrtestproc"));

  EXPECT_EQ(FindProcessId("vyrÄtest"), uint32_t(third.pid()));
  EXPECT_EQ(FindProcessId("vyrätest"), 0u);
  EXPECT_FALSE(IsProcessRunning(dir / "vyrtest"));
}

TEST(StartProcessAsUserTest, AFailedStartWritesOneLineWithTheErrorCode) {
  SessionUser self{geteuid(), getegid(), 0};
  testing::ScopedPath path("/usr/bin:/bin");
  struct Case {
    const char* command_line;
    const char* line;
  };
  const Case cases[] = {
      {"vyr-no-such-program --flag", "CreateProcessAsUser fail, GetLastError = 2"},
      {"/nonexistent/dir/prog", "CreateProcessAsUser fail, GetLastError = 2"},
      {"/bin/sh -c 'unbalanced", "CreateProcessAsUser fail, GetLastError = 22"},
      {"", "CreateProcessAsUser fail, GetLastError = 22"},
      {"   ", "CreateProcessAsUser fail, GetLastError = 22"},
  };
  for (const Case& c : cases) {
    Lines lines;
    EXPECT_FALSE(StartProcessAsUser(c.command_line, self,
                                    [&lines](const std::string& l) { lines.push_back(l); }));
    EXPECT_EQ(lines, Lines{c.line}) << c.command_line;
  }
  Lines lines;
  EXPECT_TRUE(StartProcessAsUser("true", self, [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_TRUE(lines.empty());
}

TEST(StartProcessAsConsoleUserTest, WithoutAUserNothingStartsAndNothingIsLogged) {
  if (ActiveSeatUser()) GTEST_SKIP() << "a user is logged on at seat0 of this machine";
  Lines lines;
  EXPECT_FALSE(StartProcessAsConsoleUser("true", "vyr_no_such_token_proc",
                                         [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_TRUE(lines.empty());
}

// A user's program started from the root service runs as the owner of the
// token process, with that user's groups only and the session's variables.
TEST(StartProcessAsConsoleUserTest, RunsAsTheOwnerOfTheTokenProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a user and change identity";
  if (access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "useradd is not installed";
  ASSERT_EQ(system("id vyrtest_user >/dev/null 2>&1 || "
                   "/usr/sbin/useradd -M -s /usr/sbin/nologin vyrtest_user"),
            0);
  passwd* pw = getpwnam("vyrtest_user");
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;

  TempDir dir;
  chmod(dir.path().c_str(), 01777);
  std::string token = CopyOfSleep(dir, "vyr_token_proc");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char* argv[] = {const_cast<char*>("vyr_token_proc"), const_cast<char*>("30"), nullptr};
    char* envp[] = {const_cast<char*>("DISPLAY=:77"), const_cast<char*>("HOME=/home/session"),
                    nullptr};
    if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0) {
      execve(token.c_str(), argv, envp);
    }
    _exit(127);
  }
  Child token_process(pid);
  ASSERT_TRUE(WaitUntil([&] {
    std::optional<SessionUser> user = TokenProcessUser("vyr_token_proc");
    return user && user->uid == uid && user->session_process == pid;
  }));

  const std::string out = dir / "out";
  const std::string command =
      "/bin/sh -c 'printf \"%s|%s|%s|%s|%s\" \"$(id -u)\" \"$(id -G)\" \"$USER\" \"$DISPLAY\" "
      "\"$HOME\" > " +
      out + ".tmp && mv " + out + ".tmp " + out + "'";
  Lines lines;
  auto log = [&lines](const std::string& l) { lines.push_back(l); };
  if (!ActiveSeatUser()) {
    EXPECT_TRUE(StartProcessAsConsoleUser(command, "vyr_token_proc", log));
  } else {
    // The console belongs to a real user here; start through the fallback.
    EXPECT_TRUE(StartProcessAsUser(command, *TokenProcessUser("vyr_token_proc"), log));
  }
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(WaitUntil([&] { return testing::ReadFile(out).has_value(); }));
  EXPECT_EQ(*testing::ReadFile(out),
            std::to_string(uid) + "|" + std::to_string(gid) + "|vyrtest_user|:77|/home/session");
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
}

}  // namespace
}  // namespace vyr
