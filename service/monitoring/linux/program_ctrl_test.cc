/*
 * Checks how the user at the console is found and how a program is started as that user. Made-up
 * process folders in temporary directories supply the names, ids, control groups and variables, so
 * the lookup tests do not depend on what the machine runs. The start tests run real shell programs
 * and wait for an output file, because a start does not wait for the program to end. Log lines are
 * collected in a list and compared, which also catches a line too many. Tests that need root, an
 * installed tool or an empty seat skip themselves.
 */
#include "service/monitoring/program_ctrl.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "service/monitoring/linux/session_user.h"
#include "settings/settings.h"
#include "tests/support/linux/processes.h"

namespace vyr {
namespace {

using test::TempDir;
using test::WaitUntil;
using test::WriteFile;
using Lines = std::vector<std::string>;

// The token process may be given as a list: the first name that runs counts.
TEST(ProcessListTest, TokenProcessListIsTriedInOrder) {
  TempDir proc;
  std::filesystem::create_directories(proc / "30");
  // The link may dangle: creating it does not need the target, so the desktop itself need not be
  // installed.
  std::filesystem::create_symlink("/usr/bin/xfce4-session", proc / "30/exe");
  WriteFile(proc / "30/status",
            "Name:\txfce4-session\nUid:\t1001\t1001\t1001\t1001\n"
            "Gid:\t1002\t1002\t1002\t1002\n");
  std::filesystem::create_directories(proc / "40");
  std::filesystem::create_symlink("/usr/bin/plasmashell", proc / "40/exe");
  WriteFile(proc / "40/status",
            "Name:\tplasmashell\nUid:\t1003\t1003\t1003\t1003\n"
            "Gid:\t1004\t1004\t1004\t1004\n");
  // gnome-shell has no process here and the text between the two commas is empty; both are stepped
  // over, and xfce4-session gives process 30 before plasmashell is tried.
  auto user = TokenProcessUser("gnome-shell,,xfce4-session,plasmashell", proc.path());
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->uid, 1001u);
  EXPECT_EQ(user->gid, 1002u);
  EXPECT_EQ(user->session_process, 30);
  // The order of the names decides, not the process ids: with the default list, 40 wins over the
  // lower 30.
  user = TokenProcessUser(kDefaultTokenProcesses, proc.path());
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->session_process, 40) << "plasmashell comes before xfce4-session";
  EXPECT_FALSE(TokenProcessUser("gnome-shell", proc.path()).has_value());
  EXPECT_FALSE(TokenProcessUser("", proc.path()).has_value());
}

// The login manager's answer is final: a login screen on the seat means
// nobody, and only where it does not answer may a token process stand in.
TEST(TokenProcessPlaceTest, OnlyWhereTheLoginManagerDoesNotAnswer) {
  struct Case {
    SeatAnswer seat;
    bool fallback;
  };
  // The three answers of a seat: a user's session, a session without a user (a login screen), and
  // no answer. Only the last one lets the token process in.
  const Case cases[] = {
      {SeatAnswer{true, SessionUser{1000, 1000, 77}}, false},
      {SeatAnswer{true, std::nullopt}, false},
      {SeatAnswer{false, std::nullopt}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TokenProcessMayStandForTheConsole(c.seat), c.fallback)
        << c.seat.answered << c.seat.user.has_value();
}

// The fallback stands for the console only with a process the system
// started: one of a login session (a remote one too) or of a user's own
// service manager was started by that user, and is passed over.
TEST(TokenProcessPlaceTest, AProcessAUserStartedIsPassedOver) {
  struct Case {
    const char* cgroup;
    bool refused;
  };
  // The refused cases cover a login scope, a user's service manager, and hierarchies listed by
  // name, where a harmless first line ("pids" at "/") must not hide the later one. The
  // machine.slice case shows that /user.slice/ counts only at the start of the path. An empty text
  // refuses nothing.
  const Case cases[] = {
      {"0::/user.slice/user-1000.slice/session-3.scope\n", true},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/run-r1.scope\n", true},
      {"12:pids:/\n1:name=systemd:/user.slice/user-1001.slice/session-c2.scope\n", true},
      {"1:name=systemd:/user.slice/user-1001.slice/session-c2.scope\n0::/user.slice/"
       "user-1001.slice/session-c2.scope\n",
       true},
      {"0::/system.slice/kiosk-display.service\n", false},
      {"0::/\n", false},
      {"0::/init.scope\n", false},
      {"0::/machine.slice/user.slice/x\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::string line = TokenProcessPlaceRefusal("gnome-shell", 30, c.cgroup);
    EXPECT_EQ(!line.empty(), c.refused) << c.cgroup << line;
  }
  // The line quotes the path alone, without the "0::" before it and the newline after it.
  EXPECT_EQ(TokenProcessPlaceRefusal("gnome-shell", 30,
                                     "0::/user.slice/user-1000.slice/session-3.scope\n"),
            "Token process gnome-shell (pid 30) not used: it runs in a login session or a "
            "user's own service manager (/user.slice/user-1000.slice/session-3.scope), not at "
            "the console");

  // Of two processes of the name, the one a remote login started is passed
  // over, and said; the one the system started names the user.
  TempDir proc;
  // Builds one process folder with the program link, the status file and the control groups. A Uid
  // line holds four ids (real, effective, saved, file system); all four are set alike.
  const auto process = [&proc](int pid, int uid, const std::string& cgroup) {
    const std::string dir = proc / std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink("/usr/bin/gnome-shell", dir + "/exe");
    WriteFile(dir + "/status", "Name:\tgnome-shell\nUid:\t" + std::to_string(uid) + "\t" +
                                   std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                                   std::to_string(uid) + "\nGid:\t100\t100\t100\t100\n");
    WriteFile(dir + "/cgroup", cgroup);
  };
  // The refused process has the lower id, so it is met first; if it were not passed over, uid 1001
  // would be the answer.
  process(30, 1001, "0::/user.slice/user-1001.slice/session-7.scope\n");
  process(40, 1002, "0::/system.slice/kiosk-display.service\n");
  Lines refusals;
  std::optional<SessionUser> user = TokenProcessUser("gnome-shell", proc.path(), &refusals);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, 1002u);
  EXPECT_EQ(user->session_process, 40);
  EXPECT_EQ(refusals, Lines{TokenProcessPlaceRefusal(
                          "gnome-shell", 30, "0::/user.slice/user-1001.slice/session-7.scope\n")});
  // With process 40 gone only the refused one is left: no user comes back, yet its line is still
  // written. The list is cleared first so that the count covers this call alone.
  std::filesystem::remove_all(proc / "40");
  refusals.clear();
  EXPECT_FALSE(TokenProcessUser("gnome-shell", proc.path(), &refusals));
  EXPECT_EQ(refusals.size(), 1u);
}

// The program runs by its full path, in its own folder; a path relative to
// the service's folder is refused.
TEST(StartProcessAsUserTest, TheProgramRunsByItsFullPathInItsOwnFolder) {
  // The test's own ids are used, so this start needs no root.
  SessionUser self{geteuid(), getegid(), 0};
  TempDir dir;
  // The space in the folder's name makes the quotes in the command line necessary.
  const std::string folder = dir / "vyr kiosk";
  std::filesystem::create_directories(folder);
  const std::string program = folder + "/show";
  // The script writes its own path and current folder to a ".tmp" file and then renames it. The
  // output name thus appears only with its full content, and waiting for the file to exist is
  // enough.
  WriteFile(program,
            "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$(pwd -P)\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n",
            0755);
  const std::string out = dir / "out";
  Lines lines;
  auto log = [&lines](const std::string& l) { lines.push_back(l); };
  ASSERT_TRUE(StartProcessAsUser("'" + program + "' " + out, self, log));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).has_value(); }));
  // `pwd -P` prints the path with symbolic links resolved, so the expected folder has to be
  // resolved too.
  EXPECT_EQ(*ReadFile(out), program + "|" + std::filesystem::canonical(folder).string());
  EXPECT_EQ(lines, Lines{});

  // Found on the service's PATH, it still runs from its own folder.
  test::ScopedEnv path("PATH", folder + ":/usr/bin:/bin");
  // A new output name is needed: the first file already exists, and the wait would end at once on
  // it.
  const std::string second = dir / "second";
  ASSERT_TRUE(StartProcessAsUser("show " + second, self, log));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(second).has_value(); }));
  EXPECT_EQ(*ReadFile(second), program + "|" + std::filesystem::canonical(folder).string());

  // From this folder 'vyr kiosk/show' does lead to the program, so the refusal is due to the form
  // of the path and not to a missing file. 22 is EINVAL.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_FALSE(StartProcessAsUser("'vyr kiosk/show' " + out, self, log));
  EXPECT_FALSE(StartProcessAsUser("./out", self, log));
  EXPECT_EQ(lines, (Lines{"Program path is not a full path, not started: 'vyr kiosk/show' " + out,
                          "CreateProcessAsUser fail, GetLastError = 22",
                          "Program path is not a full path, not started: ./out",
                          "CreateProcessAsUser fail, GetLastError = 22"}));
  // Leaves the temporary folder before it goes away, so that later tests do not run with a current
  // folder that no longer exists.
  ASSERT_EQ(chdir("/"), 0);
}

// Who the console user is and what the session's variables are come from the
// process folder handed in, not from the system's.
TEST(ConsoleUserTest, TokenOwnerAndSessionVariablesComeFromTheProcFolder) {
  TempDir proc;
  // This process has no exe link; its name can be had only from comm or the status file.
  WriteFile(proc / "42/comm", "vyr_fake_token\n");
  WriteFile(proc / "42/status",
            "Name:\tvyr_fake_token\nUid:\t4242\t4242\t4242\t4242\n"
            "Gid:\t4343\t4343\t4343\t4343\n");
  // The length is passed because a plain C string would end at the first zero byte. 11 + 16 + 7
  // bytes make 34, so the last variable has no zero byte of its own in the count.
  WriteFile(proc / "42/environ", std::string("DISPLAY=:5\0HOME=/home/fake\0OTHER=x\0", 34));
  std::optional<SessionUser> user = TokenProcessUser("vyr_fake_token", proc.path());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, 4242u);
  EXPECT_EQ(user->gid, 4343u);
  EXPECT_EQ(user->session_process, 42);
  // Without a folder argument the system's /proc is searched, where no process of this name is
  // expected.
  EXPECT_FALSE(TokenProcessUser("vyr_fake_token"));

  const std::vector<std::string> env = SessionEnvironment(*user, proc.path());
  auto has = [&env](const std::string& var) {
    return std::find(env.begin(), env.end(), var) != env.end();
  };
  EXPECT_TRUE(has("DISPLAY=:5"));
  EXPECT_TRUE(has("HOME=/home/fake"));
  EXPECT_FALSE(has("OTHER=x")) << "only the session's own variables are taken";
}

TEST(StartProcessAsUserTest, AFailedStartWritesOneLineWithTheErrorCode) {
  SessionUser self{geteuid(), getegid(), 0};
  // A fixed PATH makes the lookup of bare names independent of the environment the tests run in.
  test::ScopedEnv path("PATH", "/usr/bin:/bin");
  struct Case {
    const char* command_line;
    const char* line;
  };
  // A bare name not found on PATH and a full path that does not exist both give 2 (ENOENT). An
  // open quote, an empty text and blanks alone yield no usable command line and give 22 (EINVAL).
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
  // The counterpart: a successful start returns true and logs nothing.
  Lines lines;
  EXPECT_TRUE(StartProcessAsUser("true", self, [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_TRUE(lines.empty());
}

// Binds a Unix socket at `path` that nobody accepts on (a manager gone).
int BindDeadSocket(const std::string& path) {
  // There is no listen() call, so a connection to this socket is refused. The caller closes the
  // descriptor; the socket's file stays in the folder after that.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux with the closing zero, so `path` may have at most 107
  // characters.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

TEST(TransientUnitTest, UnitNameAndTheUsersManager) {
  struct Case {
    const char* program;
    const char* unit;
  };
  // Only the part after the last '/' goes into the name. Replacement works byte by byte: the one
  // letter \xd0\xbf takes two bytes in UTF-8 and becomes "__". A path ending in '/' has no file
  // name and gets "program".
  const Case cases[] = {
      {"/usr/bin/firefox-esr", "app-vyr_lumo-firefox-esr@7.service"},
      {"kiosk.sh", "app-vyr_lumo-kiosk.sh@7.service"},
      {"/opt/My App/run me", "app-vyr_lumo-run_me@7.service"},
      {"/opt/\xd0\xbf", "app-vyr_lumo-__@7.service"},
      {"/opt/", "app-vyr_lumo-program@7.service"},
  };
  for (const Case& c : cases) EXPECT_EQ(TransientUnitName(c.program, 7), c.unit) << c.program;

  TempDir runtime;
  std::filesystem::create_directories(runtime / "1000/systemd");
  std::filesystem::create_directories(runtime / "1001/systemd");
  const int fd = BindDeadSocket(runtime / "1000/systemd/private");
  ASSERT_GE(fd, 0);
  WriteFile(runtime / "1001/systemd/private", "");
  // A bound socket counts even though nobody accepts on it, so a returned path does not promise
  // that the manager answers.
  EXPECT_EQ(UserManagerSocket(1000, runtime.path()), runtime / "1000/systemd/private");
  EXPECT_EQ(UserManagerSocket(1001, runtime.path()), "") << "a file is no socket";
  EXPECT_EQ(UserManagerSocket(1002, runtime.path()), "");
  close(fd);
}

// A user manager that no longer answers costs one line; the program is then
// started directly, as the user.
TEST(StartProcessAsUserTest, ManagerThatDoesNotAnswerFallsBackToTheDirectStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
  if (access("/usr/bin/systemd-run", X_OK) != 0)
    GTEST_SKIP() << "systemd-run is not installed (package systemd)";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir runtime;
  // The other user must be able to pass through this folder to reach the socket; the output folder
  // below is writable too, since that user creates the file there.
  chmod(runtime.path().c_str(), 0755);
  const std::string folder = runtime / (std::to_string(nobody->pw_uid) + "/systemd");
  std::filesystem::create_directories(folder);
  const int fd = BindDeadSocket(folder + "/private");
  ASSERT_GE(fd, 0);
  TempDir out_dir;
  chmod(out_dir.path().c_str(), 01777);
  const std::string out = out_dir / "out";
  test::ScopedEnv path("PATH", "/usr/bin:/bin");
  Lines lines;
  // The process folder is passed at its default only to reach the last parameter, which leads the
  // start to the dead socket instead of the real /run/user.
  EXPECT_TRUE(StartProcessAsUser(
      "/bin/sh -c 'id -u > " + out + "'", SessionUser{nobody->pw_uid, nobody->pw_gid, 0},
      [&lines](const std::string& l) { lines.push_back(l); }, kProcRoot, runtime.path()));
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests only the start of the line. The number of the exit status is left
  // open, as systemd-run chooses it.
  EXPECT_EQ(lines[0].rfind("Start in the user's service manager failed (systemd-run failed with "
                           "exit status ",
                           0),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find("); starting directly"), std::string::npos) << lines[0];
  // The shell creates the file before `id` writes to it, so existence is not enough here; the
  // closing newline shows that the uid is complete.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).value_or("").ends_with("\n"); }));
  EXPECT_EQ(*ReadFile(out), std::to_string(nobody->pw_uid) + "\n");
  close(fd);
}

TEST(StartProcessAsConsoleUserTest, WithoutAUserNothingStartsAndNothingIsLogged) {
  // With a user at the seat the command would really be started, and the test would have no case
  // to check.
  if (ActiveSeatUser()) GTEST_SKIP() << "a user is logged on at seat0 of this machine";
  Lines lines;
  EXPECT_FALSE(StartProcessAsConsoleUser("true", "vyr_no_such_token_proc",
                                         [&](const std::string& l) { lines.push_back(l); }));
  EXPECT_TRUE(lines.empty());
}

// A user's program started from the root service runs as the owner of the
// token process, with that user's groups only and the session's variables.
TEST(StartProcessAsConsoleUserTest, RunsAsTheOwnerOfTheTokenProcess) {
  // A child begins in its parent's control groups. Run from a login session, this test would give
  // its token process a refused place, so it asks first about its own.
  if (const std::string why = TokenProcessPlaceRefusal("this test", ProcessId(getpid()),
                                                       ReadFile("/proc/self/cgroup").value_or(""));
      !why.empty())
    GTEST_SKIP() << why;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a user and change identity";
  if (access("/usr/sbin/useradd", X_OK) != 0) GTEST_SKIP() << "useradd is not installed";
  if (test::RunQuietly({"id", "vyrtest_user"}) != 0) {
    ASSERT_EQ(
        test::RunQuietly({"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", "vyrtest_user"}),
        0);
  }
  // getpwnam returns storage that a later call may overwrite, so the two ids are copied out.
  passwd* pw = getpwnam("vyrtest_user");
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;

  TempDir dir;
  chmod(dir.path().c_str(), 01777);
  // The process is known by its program's file name, so a renamed copy of sleep gives a token
  // process that nothing else on the machine matches.
  std::string token = test::CopyOfProgram("/bin/sleep", dir / "vyr_token_proc");
  test::Child token_process;
  test::Child::Options as_user;
  // These values can reach the started program only through the token process's environment. USER
  // is left out, so the name printed later has to come from the account entry.
  as_user.env = {{"DISPLAY", ":77"}, {"HOME", "/home/session"}};
  as_user.clean_env = true;
  as_user.uid = uid;
  as_user.gid = gid;
  ASSERT_TRUE(token_process.Start({token, "30"}, as_user));
  const ProcessId pid = static_cast<ProcessId>(token_process.pid());
  // Just after the start the child may not yet have the new ids or run the copied program; a
  // lookup at that moment would miss it.
  ASSERT_TRUE(WaitUntil([&] {
    std::optional<SessionUser> user = TokenProcessUser("vyr_token_proc");
    return user && user->uid == uid && user->session_process == pid;
  }));

  const std::string out = dir / "out";
  // `id -G` lists all groups, so a single number in the output shows that none of root's
  // supplementary groups were kept.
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
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).has_value(); }));
  EXPECT_EQ(*ReadFile(out),
            std::to_string(uid) + "|" + std::to_string(gid) + "|vyrtest_user|:77|/home/session");
  // The uid above is what the program printed; the owner of the file is a second witness, set by
  // the kernel.
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
}

}  // namespace
}  // namespace vyr
