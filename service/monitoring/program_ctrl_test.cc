/*
 * Checks how a process is matched by name or script, how a token process yields the user to run
 * as, and how a command is started as that user. Tests of the lookup rules build an imitation of
 * /proc in a temporary folder and hand its path to the lookup functions, so ids and contents are
 * fixed. The others start real children and poll until /proc shows the executed program. Start
 * tests gather log lines through a sink, since both the text and the absence of a line are part of
 * the contract.
 */
#include "service/monitoring/program_ctrl.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/test_support.h"
#include "service/settings.h"

namespace vyr {
namespace {

using test::TempDir;
using test::WaitUntil;
using test::WriteFile;
using Lines = std::vector<std::string>;

// Gives a test a process with an executable name of its choice. It has to be a copy: with a
// symbolic link, /proc would show the link's target, /bin/sleep.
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
  // A name has to equal the file name or the entire text, so a partial path or a prefix matches
  // neither. The rows with '@', '[', '`' and '{' catch folding done by flipping bit 0x20, which
  // would turn '@' into '`' and '[' into '{'.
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
  // The kernel appends " (deleted)" to the link text once the executable's file is gone; the
  // lookup has to drop it, or a program replaced while running would no longer be found.
  std::filesystem::create_symlink("/usr/bin/Foo Bar (deleted)", proc / "12/exe");
  // The explicit length keeps the terminating NUL, which a plain C string constructor would drop.
  // The name "other" must not be found below, because the exe link takes precedence over the
  // command line.
  WriteFile(proc / "12/cmdline", std::string("other\0", 6));
  // Without an exe link, the first argument of the command line serves as the executable text.
  WriteFile(proc / "3/cmdline", std::string("/opt/bar/Tool\0--x\0", 18));
  WriteFile(proc / "3/comm", "Tool\n");
  // An empty command line, as kernel threads have, leaves only comm, whose trailing newline is not
  // part of the name.
  WriteFile(proc / "5/cmdline", "");
  WriteFile(proc / "5/comm", "kthreadd\n");
  WriteFile(proc / "100/comm", "dup\n");
  WriteFile(proc / "20/comm", "dup\n");
  // Only folders with a numeric name count as processes, so this entry must stay unseen.
  WriteFile(proc / "self/comm", "only_self\n");
  WriteFile(proc / "4/comm", "ghost\n");
  // The process name itself contains ") ", so the state letter has to be read after the last ')'.
  // Here that is Z, a zombie, which must be passed over although 4 is lower than 9.
  WriteFile(proc / "4/stat", "4 (ghost) x) Z 1 4 4 0 -1\n");
  WriteFile(proc / "9/comm", "ghost\n");
  WriteFile(proc / "9/stat", "9 (ghost) x) S 1 9 9 0 -1\n");

  EXPECT_EQ(ProcessExeText(12, proc.path()), "/usr/bin/Foo Bar");
  EXPECT_EQ(ProcessExeText(3, proc.path()), "/opt/bar/Tool");
  EXPECT_EQ(ProcessExeText(5, proc.path()), "kthreadd");
  // No folder exists for 77, and the result is an empty text rather than an error.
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
  // A process folder that cannot be read counts as holding no processes.
  EXPECT_FALSE(IsProcessRunning("dup", proc / "missing"));
}

// A script is known by its own name: the first argument that is no option,
// behind a shell or interpreter, or behind any program the kernel started
// for the script's "#!" line (the process then bears the script's name, cut
// to 15 bytes). Another program's file argument is no script.
TEST(ProcessListTest, ScriptsAreFoundByTheirOwnName) {
  TempDir proc;
  auto process = [&](int pid, const std::string& exe, const std::string& cmdline,
                     const std::string& comm) {
    const std::string dir = proc / std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(exe, dir + "/exe");
    WriteFile(dir + "/cmdline", cmdline);
    WriteFile(dir + "/comm", comm + "\n");
  };
  using namespace std::string_literals;
  // The s suffix makes a string that keeps the embedded NULs separating the arguments.
  process(10, "/usr/bin/dash", "/bin/sh\0/opt/kiosk-app.sh\0--full\0"s, "kiosk-app.sh");
  // The option -u has to be skipped to reach the script.
  process(11, "/usr/bin/python3.11", "python3\0-u\0./app.py\0"s, "python3");
  process(12, "/usr/bin/vim.basic", "vim\0notes.sh\0"s, "vim");
  // A shell with nothing but options runs no script.
  process(13, "/usr/bin/dash", "sh\0-e\0"s, "sh");
  // The program is no known interpreter; the evidence is comm, which holds the first 15 bytes of
  // the second argument's file name instead of "mytool".
  process(14, "/opt/run/mytool", "/opt/run/mytool\0/opt/a-long-script-name.tool\0"s,
          "a-long-script-n");
  process(15, "/usr/bin/cat", "cat\0other.txt\0"s, "cat");

  const struct {
    uint32_t pid;
    const char* script;
  } scripts[] = {{10, "/opt/kiosk-app.sh"},
                 {11, "./app.py"},
                 {12, ""},
                 {13, ""},
                 {14, "/opt/a-long-script-name.tool"},
                 {15, ""}};
  // The script text is the argument exactly as given, so "./app.py" keeps its relative path, and
  // is empty when there is no script.
  for (const auto& c : scripts) EXPECT_EQ(ProcessScriptText(c.pid, proc.path()), c.script) << c.pid;

  // Script names follow the same matching rule as executables: file name or whole text, ASCII case
  // ignored, extension required. Both 10 and 13 run dash, and the lower id is returned.
  const struct {
    const char* name;
    uint32_t pid;
  } finds[] = {
      {"kiosk-app.sh", 10},
      {"KIOSK-APP.SH", 10},
      {"/opt/kiosk-app.sh", 10},
      {"dash", 10},  // still found under its executable's name, too
      {"app.py", 11},
      {"a-long-script-name.tool", 14},
      {"notes.sh", 0},
      {"other.txt", 0},
      {"kiosk-app", 0},
  };
  for (const auto& c : finds) EXPECT_EQ(FindProcessId(c.name, proc.path()), c.pid) << c.name;
}

// The token process may be given as a list: the first name that runs counts.
TEST(ProcessListTest, TokenProcessListIsTriedInOrder) {
  TempDir proc;
  std::filesystem::create_directories(proc / "30");
  std::filesystem::create_symlink("/usr/bin/xfce4-session", proc / "30/exe");
  WriteFile(proc / "30/status",
            "Name:\txfce4-session\nUid:\t1001\t1001\t1001\t1001\n"
            "Gid:\t1002\t1002\t1002\t1002\n");
  std::filesystem::create_directories(proc / "40");
  std::filesystem::create_symlink("/usr/bin/plasmashell", proc / "40/exe");
  WriteFile(proc / "40/status",
            "Name:\tplasmashell\nUid:\t1003\t1003\t1003\t1003\n"
            "Gid:\t1004\t1004\t1004\t1004\n");
  // The first name is not running and the empty entry between the commas is skipped, so the third
  // entry decides, and process 30 supplies the ids.
  auto user = TokenProcessUser("gnome-shell,,xfce4-session,plasmashell", proc.path());
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->uid, 1001u);
  EXPECT_EQ(user->gid, 1002u);
  EXPECT_EQ(user->session_process, 30);
  // Process 40 wins over the lower id 30, which shows that the order of the list decides and not
  // the order of the processes.
  user = TokenProcessUser(kDefaultTokenProcesses, proc.path());
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->session_process, 40) << "plasmashell comes before xfce4-session";
  EXPECT_FALSE(TokenProcessUser("gnome-shell", proc.path()).has_value());
  EXPECT_FALSE(TokenProcessUser("", proc.path()).has_value());
}

TEST(ProcessListTest, FindsRealProcessesByNameAndPath) {
  TempDir dir;
  std::string exe = CopyOfSleep(dir, "VyrTestProc");
  std::string other = CopyOfSleep(dir, "VyrÄtest");
  test::Child first, second, third;
  ASSERT_TRUE(first.Start({exe, "30"}));
  ASSERT_TRUE(second.Start({exe, "30"}));
  ASSERT_TRUE(third.Start({other, "30"}));
  // The children are forked before they execute: the exe link shows the
  // program a moment later.
  ASSERT_TRUE(WaitUntil([&] { return ProcessExeText(third.pid()) == other; }));
  ASSERT_TRUE(WaitUntil([&] { return ProcessExeText(first.pid()) == exe; }));
  ASSERT_TRUE(WaitUntil([&] { return ProcessExeText(second.pid()) == exe; }));

  // Two children run the same executable and the lookup returns the lowest id. Ids can wrap
  // around, so the child started first need not have the lower one.
  uint32_t lowest = uint32_t(std::min(first.pid(), second.pid()));
  EXPECT_EQ(FindProcessId("vyrtestproc"), lowest);
  EXPECT_EQ(FindProcessId("VYRTESTPROC"), lowest);
  EXPECT_EQ(FindProcessId(exe), lowest);
  std::string upper_path = exe;
  // Only ASCII letters are raised, in line with the matching rule; other bytes in the path would
  // otherwise stop the match.
  for (char& c : upper_path) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  EXPECT_EQ(FindProcessId(upper_path), lowest);
  EXPECT_TRUE(IsProcessRunning("vyrtestproc"));

  EXPECT_EQ(FindProcessId("vyrÄtest"), uint32_t(third.pid()));
  EXPECT_EQ(FindProcessId("vyrätest"), 0u);
  EXPECT_FALSE(IsProcessRunning(dir / "vyrtest"));
}

TEST(StartProcessAsUserTest, AFailedStartWritesOneLineWithTheErrorCode) {
  // Running as the test's own user needs no change of identity, so this works without root.
  SessionUser self{geteuid(), getegid(), 0};
  // A fixed PATH keeps the search for bare program names independent of the environment the tests
  // run in.
  test::ScopedEnv path("PATH", "/usr/bin:/bin");
  struct Case {
    const char* command_line;
    const char* line;
  };
  // A program that is not found gives 2, whether searched by bare name or given as a path. A
  // command line with an unclosed quote, or with no word in it, gives 22.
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
  // A successful start is silent: the sink receives lines only for failures.
  EXPECT_TRUE(StartProcessAsUser("true", self, [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_TRUE(lines.empty());
}

TEST(StartProcessAsConsoleUserTest, WithoutAUserNothingStartsAndNothingIsLogged) {
  // A user at the seat takes precedence over the token process, so the command would start and the
  // expectation below would not hold.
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
  // The account outlives the test; a later run finds it with id and skips useradd, which fails for
  // an existing name.
  if (test::RunQuietly({"id", "vyrtest_user"}) != 0) {
    ASSERT_EQ(
        test::RunQuietly({"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", "vyrtest_user"}), 0);
  }
  passwd* pw = getpwnam("vyrtest_user");
  ASSERT_NE(pw, nullptr);
  // The ids are copied because getpwnam returns static storage that a later lookup may overwrite.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;

  TempDir dir;
  // The started program runs as the new user and has to create its output in this folder, which
  // belongs to root.
  chmod(dir.path().c_str(), 01777);
  std::string token = CopyOfSleep(dir, "vyr_token_proc");
  test::Child token_process;
  test::Child::Options as_user;
  // This HOME differs from the account's own home directory, so finding it in the output proves
  // that the variable came from the token process. USER is not set here, yet the output must hold
  // the account name.
  as_user.env = {{"DISPLAY", ":77"}, {"HOME", "/home/session"}};
  as_user.clean_env = true;
  as_user.uid = uid;
  as_user.gid = gid;
  ASSERT_TRUE(token_process.Start({token, "30"}, as_user));
  const pid_t pid = token_process.pid();
  // Until the child has executed the copy it cannot be found under this name, and a start made too
  // early would find no user.
  ASSERT_TRUE(WaitUntil([&] {
    std::optional<SessionUser> user = TokenProcessUser("vyr_token_proc");
    return user && user->uid == uid && user->session_process == pid;
  }));

  const std::string out = dir / "out";
  // The output is written under another name and then moved, so the file appears under its final
  // name only when complete. The -G option prints every group, so a group left over from root
  // would show up as an extra number.
  const std::string command =
      "/bin/sh -c 'printf \"%s|%s|%s|%s|%s\" \"$(id -u)\" \"$(id -G)\" \"$USER\" \"$DISPLAY\" "
      "\"$HOME\" > " +
      out + ".tmp && mv " + out + ".tmp " + out + "'";
  Lines lines;
  auto log = [&lines](const std::string& l) { lines.push_back(l); };
  // With a user at the seat, the console call would run the command as that person, and the ids
  // compared below would differ.
  if (!ActiveSeatUser()) {
    EXPECT_TRUE(StartProcessAsConsoleUser(command, "vyr_token_proc", log));
  } else {
    // The console belongs to a real user here; start through the fallback.
    EXPECT_TRUE(StartProcessAsUser(command, *TokenProcessUser("vyr_token_proc"), log));
  }
  EXPECT_TRUE(lines.empty());
  // The start does not wait for the program, so the result has to be polled for.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).has_value(); }));
  EXPECT_EQ(*ReadFile(out),
            std::to_string(uid) + "|" + std::to_string(gid) + "|vyrtest_user|:77|/home/session");
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
}

}  // namespace
}  // namespace vyr
