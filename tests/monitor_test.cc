// The real vyr_ls with the simulator: connectivity checks, reset requests
// and program supervision.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "platform/file.h"
#include "service/monitoring/linux/session_user.h"
#include "tests/scenario.h"

namespace vyr::test {
namespace {

// The service takes this test's own process as the token process, which
// stands for nobody at the console when a login session or a user's own
// service manager started it: why not, or empty.
std::string SelfCannotLendItsUser() {
  return TokenProcessPlaceRefusal("this test", ProcessId(getpid()),
                                  ReadFile("/proc/self/cgroup").value_or(""));
}

TEST_F(Scenario, FailingChecksRequestModemThenPcReset) {
  // N = 2, M = 1: modem resets at failed cycles N + 1 = 3 and 2N + 1 = 5;
  // the second makes the modem resets exceed M, so cycle 5 also requests
  // the PC reset.
  // Both addresses fail fast: 0.0.0.0 is refused without sending, and
  // nothing listens on port 1 of the loopback.
  StartBoard();
  StartService(
      "wait_time_after_start_s = 1\n"
      "check_ok_period_s = 1\n"
      "check_fail_period_s = 1\n"
      "check_fail_loop_count = 2\n"
      "check_fail_loop_count_before_reset_comp = 1\n"
      "reset_modem = true\n"
      "reset_comp = true\n"
      "check_addr_count = 2\n"
      "check_addr_0 = \"ICMP - 0.0.0.0\"\n"
      "check_addr_1 = \"HTTP - 127.0.0.1:1/\"\n");
  ASSERT_TRUE(BoardHas("rx CMD_PC_RESET", milliseconds(30000)));
  ASSERT_TRUE(LogHas("ping fail", milliseconds(5000), 6));
  StopService();

  auto log = Log();
  EXPECT_EQ(FindLine(log, "ping ok"), -1);
  int modem1 = NthLine(log, "modem reset ok", 1);
  int modem2 = NthLine(log, "modem reset ok", 2);
  int pc = NthLine(log, "reset pc ok", 1);
  ASSERT_GE(modem1, 0);
  ASSERT_GE(modem2, 0);
  ASSERT_GE(pc, 0);
  // Each request follows its cycle's "ping fail" and precedes the next one.
  EXPECT_GT(modem1, NthLine(log, "ping fail", 3));
  EXPECT_LT(modem1, NthLine(log, "ping fail", 4));
  EXPECT_GT(modem2, NthLine(log, "ping fail", 5));
  EXPECT_LT(pc, NthLine(log, "ping fail", 6));
  EXPECT_LT(modem2, pc);
  EXPECT_EQ(NthLine(log, "reset pc ok", 2), -1);

  auto board = board_.Lines();
  EXPECT_EQ(CountContaining(board, "rx CMD_MODEM_RESET"), 2);
  EXPECT_EQ(CountContaining(board, "rx CMD_PC_RESET"), 1);
}

TEST_F(Scenario, ReachableAddressKeepsEverythingQuiet) {
  if (geteuid() != 0) GTEST_SKIP() << "ICMP probes need root (raw socket) here";
  StartBoard();
  StartService(
      "wait_time_after_start_s = 1\n"
      "check_ok_period_s = 1\n"
      "check_fail_loop_count = 0\n"  // would request at every failed cycle
      "check_fail_loop_count_before_reset_comp = 0\n"
      "reset_comp = true\n"
      "check_addr_count = 2\n"
      "check_addr_0 = \"ICMP - 0.0.0.0\"\n"
      "check_addr_1 = \"ICMP - 127.0.0.1\"\n");
  ASSERT_TRUE(LogHas("ping ok", milliseconds(15000), 3));
  StopService();
  EXPECT_EQ(FindLine(Log(), "ping fail"), -1);
  EXPECT_EQ(CountContaining(board_.Lines(), "rx CMD_PC_RESET"), 0);
}

// Kills every process whose executable is `path`.
void KillByExe(const std::string& path) {
  for (pid_t pid : ProcessesOf(path)) kill(pid, SIGKILL);
}

// The file name of this test program: with no console session, the
// supervised program runs as the owner of this process.
std::string SelfName() {
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

TEST_F(Scenario, MissingProgramIsStartedAndThenFound) {
  if (const std::string why = SelfCannotLendItsUser(); !why.empty()) GTEST_SKIP() << why;
  // The supervised program: a copy of sleep under a name of its own.
  const std::string name = "vyrsup" + std::to_string(getpid());
  // Not in the run-time folder itself: the service takes every file there
  // for one of its own and leaves none of them executable.
  std::filesystem::create_directory(dir_ / "programs");
  const std::string program = CopyOfProgram("/bin/sleep", dir_ / ("programs/" + name));
  const std::string token = SelfName();

  StartService(
      "wait_time_after_start_s = 1\n"
      "program_ctrl_check_period_s = 1\n"
      "program_ctrl_process_name = \"" +
      name +
      "\"\n"
      "program_ctrl_command_line = \"" +
      program +
      " 120\"\n"
      "program_ctrl_token_process = \"" +
      token + "\"\n");
  bool found = LogHas("check process ok", milliseconds(15000));
  StopService();
  KillByExe(program);
  ASSERT_TRUE(found);
  auto log = Log();
  int fail = FindLine(log, "check process fail");
  int started = FindLine(log, "start process ok");
  ASSERT_GE(fail, 0);
  EXPECT_EQ(started, fail + 1);
  EXPECT_GT(FindLine(log, "check process ok"), started);
  EXPECT_EQ(CountContaining(log, "start process ok"), 1) << "started once, then found";
}

// Kills every process whose command line holds `text`.
void KillByCommandLine(const std::string& text) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const int pid = atoi(entry.path().filename().c_str());
    if (pid <= 0 || pid == getpid()) continue;
    const std::string cmdline = ReadFile(entry.path().string() + "/cmdline").value_or("");
    if (cmdline.find(text) != std::string::npos) kill(pid, SIGKILL);
  }
}

// A script runs as its interpreter (/proc/PID/exe is the shell), yet it is
// found under its own name: started once, then found at every check.
TEST_F(Scenario, ScriptAsSupervisedProgramIsStartedOnceThenFound) {
  if (const std::string why = SelfCannotLendItsUser(); !why.empty()) GTEST_SKIP() << why;
  const std::string name = "vyrkiosk" + std::to_string(getpid()) + ".sh";
  std::filesystem::create_directory(dir_ / "programs");
  const std::string script = dir_ / ("programs/" + name);
  WriteFile(script, "#!/bin/sh\nwhile :; do sleep 1; done\n");
  chmod(script.c_str(), 0755);
  StartService(
      "wait_time_after_start_s = 1\n"
      "program_ctrl_check_period_s = 1\n"
      "program_ctrl_process_name = \"" +
      name +
      "\"\n"
      "program_ctrl_command_line = \"" +
      script +
      "\"\n"
      "program_ctrl_token_process = \"" +
      SelfName() + "\"\n");
  bool found = LogHas("check process ok", milliseconds(15000), 3);
  StopService();
  KillByCommandLine(script);
  ASSERT_TRUE(found);
  auto log = Log();
  EXPECT_EQ(CountContaining(log, "start process ok"), 1) << "started once, then found";
  EXPECT_EQ(CountContaining(log, "check process fail"), 1);
}

TEST_F(Scenario, ProgramThatCannotStartIsReportedAtEveryCheck) {
  if (const std::string why = SelfCannotLendItsUser(); !why.empty()) GTEST_SKIP() << why;
  const std::string token = SelfName();
  StartService(
      "wait_time_after_start_s = 1\n"
      "program_ctrl_check_period_s = 1\n"
      "program_ctrl_process_name = \"vyr_no_such_program\"\n"
      "program_ctrl_command_line = \"/nonexistent/vyr_no_such_program --flag\"\n"
      "program_ctrl_token_process = \"" +
      token + "\"\n");
  ASSERT_TRUE(LogHas("start process fail", milliseconds(15000), 2));
  StopService();
  auto log = Log();
  int fail = FindLine(log, "check process fail");
  ASSERT_GE(fail, 0);
  EXPECT_TRUE(log[fail + 1].ends_with(" - CreateProcessAsUser fail, GetLastError = 2"))
      << log[fail + 1];
  EXPECT_TRUE(log[fail + 2].ends_with(" - start process fail"));
}

}  // namespace
}  // namespace vyr::test

namespace vyr::test {
namespace {

// Without its HTTP helper every HTTP check fails: the log names the cause,
// once, not at every cycle.
TEST_F(Scenario, MissingHttpHelperIsLoggedOnce) {
  const std::string helper = dir_ / "no-such-helper";
  StartService(
      "wait_time_after_start_s = 1\n"
      "check_ok_period_s = 1\n"
      "check_fail_period_s = 1\n"
      "check_addr_count = 1\n"
      "check_addr_0 = \"HTTP - 127.0.0.1:1/\"\n",
      {{"VYR_HTTP_PROBE", helper}});
  ASSERT_TRUE(LogHas("ping fail", milliseconds(15000), 3));
  StopService();
  auto log = Log();
  const std::string line =
      " - HTTP probe helper " + helper + ": cannot be started: No such file or directory";
  EXPECT_EQ(CountContaining(log, line), 1);
  EXPECT_LT(FindLine(log, line), FindLine(log, "ping fail"));
  // Run as root without the helper's own user, the daemon says once that the
  // helper takes "nobody" instead.
  const bool as_nobody = geteuid() == 0 && getpwnam("_vyr_probe") == nullptr;
  EXPECT_EQ(CountContaining(log,
                            "HTTP probe helper runs as nobody: the user _vyr_probe does not "
                            "exist"),
            as_nobody ? 1 : 0);
}

TEST_F(Scenario, DialUpIsLaunchedAtStartAndAfterEveryFailedCycle) {
  // A stand-in for the connection tool, first on PATH, writes down its
  // arguments one per line for every launch.
  const std::string bin = dir_ / "bin";
  const std::string calls = dir_ / "calls.txt";
  mkdir(bin.c_str(), 0755);
  WriteFile(bin + "/nmcli", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done >> " + calls +
                                "\necho --- >> " + calls + "\n");
  chmod((bin + "/nmcli").c_str(), 0755);
  const std::string name = "My \\\"ISP\\\" link";  // My "ISP" link, escaped for the file
  StartService(
      "connection_need_dial = true\n"
      "connection_name = \"" +
          name +
          "\"\n"
          "check_ok_period_s = 1\n"
          "check_fail_period_s = 1\n"
          "check_addr_count = 1\n"
          "check_addr_0 = \"ICMP - 0.0.0.0\"\n",
      {{"PATH", bin + ":/usr/bin:/bin"},
       {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_ / "no-bus"}});
  ASSERT_TRUE(LogHas("Open Internet-connection \"My \"ISP\" link\"", milliseconds(15000), 3));
  StopService();
  auto log = WithoutHistoryLines(Log());
  // No wait after start when dialling; a launch follows each "ping fail".
  EXPECT_EQ(FindLine(log, "Wait "), -1);
  EXPECT_TRUE(log[1].ends_with(" - Open Internet-connection \"My \"ISP\" link\"")) << log[1];
  int fail = FindLine(log, "ping fail");
  ASSERT_GE(fail, 0);
  EXPECT_GE(FindLine(log, "Open Internet-connection", fail), fail + 1);
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(calls).value_or("").find("---") != std::string::npos; },
                milliseconds(5000)));
  const std::string text = ReadFile(calls).value_or("");
  std::string first = text.substr(0, text.find("---"));
  EXPECT_EQ(first, "[connection]\n[up]\n[id]\n[My \"ISP\" link]\n");
}

TEST_F(Scenario, DialToolThatCannotStartIsReportedAndRetried) {
  StartService(
      "connection_need_dial = true\n"
      "connection_name = \"Provider\"\n",
      {{"PATH", dir_ / "empty"}, {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_ / "no-bus"}});
  ASSERT_TRUE(LogHas("Unable to open Internet-connection \"Provider\"", milliseconds(10000), 3));
  StopService();
  EXPECT_EQ(FindLine(Log(), "Open Internet-connection \"Provider\""), -1);
}

// A launch re-activates a profile that is up, dropping the link: the
// network manager (a fake one on a private bus) is asked first. For an
// active or activating profile nothing is launched and the supervisor still
// reports the connection open after every failed cycle; for a profile that
// is not up the tool is launched each time.
struct ProfileCase {
  const char* name;
  std::vector<std::string> active;  // the fake's active connections, ID=STATE
  bool launched;
};
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class DialUpLaunch : public Scenario, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(DialUpLaunch, OnlyForAProfileThatIsNotActive) {
  if (RunQuietly({"/usr/bin/python3", "-c", "import dbusmock"}) != 0 ||
      access("/usr/bin/dbus-daemon", X_OK) != 0)
    GTEST_SKIP() << "python3-dbusmock or dbus-daemon is not installed";
  const ProfileCase& c = GetParam();
  const std::string bin = dir_ / "bin";
  mkdir(bin.c_str(), 0755);
  const std::string calls = dir_ / "calls.txt";
  WriteFile(bin + "/nmcli", "#!/bin/sh\necho \"$*\" >> " + calls + "\n");
  chmod((bin + "/nmcli").c_str(), 0755);
  std::vector<std::string> argv{"/usr/bin/python3",
                                std::string(VYR_SOURCE_DIR) + "/tests/fake_network_manager.py"};
  argv.insert(argv.end(), c.active.begin(), c.active.end());
  Child nm;
  ASSERT_TRUE(nm.Start(argv));
  const int address = nm.WaitForLine("unix:", milliseconds(20000));
  ASSERT_GE(address, 0) << "the fake network manager did not start";
  StartService(
      "connection_need_dial = true\n"
      "connection_name = \"Provider\"\n"
      "check_ok_period_s = 1\n"
      "check_fail_period_s = 1\n"
      "check_addr_count = 1\n"
      "check_addr_0 = \"ICMP - 0.0.0.0\"\n",
      {{"PATH", bin + ":/usr/bin:/bin"},
       {"DBUS_SYSTEM_BUS_ADDRESS", nm.Lines()[static_cast<size_t>(address)]}});
  ASSERT_TRUE(LogHas("Open Internet-connection \"Provider\"", milliseconds(15000), 3));
  StopService();
  nm.SendLine("quit");
  EXPECT_EQ(nm.Wait(milliseconds(10000)), 0);
  EXPECT_EQ(FindLine(Log(), "Unable to open"), -1);
  if (c.launched) {
    EXPECT_TRUE(WaitUntil([&] { return ReadLines(calls).size() >= 3; }, milliseconds(5000)));
    EXPECT_EQ(ReadLines(calls)[0], "connection up id Provider");
  } else {
    EXPECT_EQ(ReadFile(calls).value_or(""), "") << "nothing is launched for an active profile";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, DialUpLaunch,
    ::testing::Values(ProfileCase{"Active", {"Provider=2"}, false},
                      ProfileCase{"Activating", {"Other=2", "Provider=1"}, false},
                      ProfileCase{"NotListed", {"Other=2"}, true},
                      ProfileCase{"Deactivating", {"Provider=4", "Provider=3"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The supervisor sleeps between load lines: they still come at their
// period, the first right after the wait after start.
TEST_F(Scenario, SystemLoadLinesFollowTheirPeriod) {
  StartService(
      "wait_time_after_start_s = 1\n"
      "system_load_log_enable = true\n"
      "system_load_log_period_s = 1\n");
  ASSERT_TRUE(LogHas("System Load: CPU - ", milliseconds(10000)));
  const auto first = Clock::now();
  ASSERT_TRUE(LogHas("System Load: CPU - ", milliseconds(10000), 4));
  const auto took = Clock::now() - first;
  EXPECT_GE(took, milliseconds(2500));
  EXPECT_LT(took, milliseconds(6000));
  StopService();
  auto log = Log();
  EXPECT_LT(FindLine(log, "Wait 0 min after start"), FindLine(log, "System Load: CPU - "));
}

}  // namespace
}  // namespace vyr::test
