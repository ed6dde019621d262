// The real vyr_ls process on a private settings file and log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/scenario.h"

namespace vyr::test {
namespace {

using ServiceProcess = Scenario;

TEST_F(ServiceProcess, StartsWaitsAndStopsPromptlyOnSigterm) {
  struct Case {
    const char* wait;
    const char* message;
  } cases[] = {
      {"", "Wait 10 min after start"},  // the default of 600 s
      {"wait_time_after_start_s = 90\n", "Wait 1 min after start"},
      {"wait_time_after_start_s = 30\n", "Wait 0 min after start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::remove(log_.c_str());
    WriteSettings(c.wait);
    Child daemon;
    ASSERT_TRUE(daemon.Start({kVyrLs}, ServiceEnv()));
    ASSERT_TRUE(LogHas(c.message, milliseconds(5000)));
    auto lines = WithoutHistoryLines(ReadLines(log_));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" - Service started")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(std::string(" - ") + c.message)) << lines[1];

    auto start = Clock::now();
    daemon.Signal(SIGTERM);
    ASSERT_EQ(daemon.Wait(milliseconds(5000)), 0);
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
    lines = ReadLines(log_);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(" - Service stopped")) << lines.back();
    EXPECT_EQ(CountContaining(lines, "Service stopped"), 1);
  }
}

// A tool or the window that stopped the service and was killed leaves its
// stop on record; once the service runs again, that stop is over.
TEST_F(ServiceProcess, StartClearsTheRecordOfWhoStoppedIt) {
  const std::string record = dir_ / "vyr_lumo_service.stopped";
  WriteFile(record, "1234 5678\n");
  StartService("");
  ASSERT_TRUE(LogHas("Service started", milliseconds(5000)));
  EXPECT_FALSE(FileExists(record));
  StopService();
}

TEST_F(ServiceProcess, MalformedSettingsLineIsLoggedAndRestStillCounts) {
  StartService("this is not toml\nwait_time_after_start_s = 120\n");
  ASSERT_TRUE(LogHas("Wait 2 min after start", milliseconds(5000)));
  auto lines = ReadLines(log_);
  EXPECT_TRUE(lines[0].ends_with(" - Service started"));
  EXPECT_GE(FindLine(lines, "settings.toml:1: "), 0) << "the malformed line's number is reported";
  service_.Signal(SIGINT);
  EXPECT_EQ(service_.Wait(milliseconds(5000)), 0);
}

TEST_F(ServiceProcess, FloodOfSettingsProblemsIsCapped) {
  std::string flood;
  for (int i = 0; i < 500; ++i) flood += "this is not toml\n";
  StartService(flood + "wait_time_after_start_s = 120\n");
  ASSERT_TRUE(LogHas("Wait 2 min after start", milliseconds(5000)));
  auto lines = WithoutHistoryLines(ReadLines(log_));
  EXPECT_TRUE(lines[0].ends_with(" - Service started"));
  EXPECT_EQ(CountContaining(lines, "settings.toml:"), 30);
  EXPECT_GE(FindLine(lines, " - settings: 470 more problems not shown"), 0);
  EXPECT_LE(lines.size(), 33u);
  service_.Signal(SIGTERM);
  EXPECT_EQ(service_.Wait(milliseconds(5000)), 0);
}

TEST_F(ServiceProcess, SettingThatWouldPassUnnoticedIsLogged) {
  const struct {
    const char* line;
    const char* logged;
  } cases[] = {
      {"life_beacon_period_ms = 1000\n",
       "settings.toml:1: life_beacon_period_ms: unknown value name, ignored"},
      {"check_addr_count = 65\n",
       " - settings: check_addr_count 65 is out of range (0 to 64): no connection checks will "
       "be made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::remove(log_.c_str());
    Child daemon;
    StartService(std::string(c.line) + "wait_time_after_start_s = 120\n", {}, -1, &daemon);
    ASSERT_TRUE(LogHas("Wait 2 min after start", milliseconds(5000)));
    EXPECT_GE(FindLine(ReadLines(log_), c.logged), 0);
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(milliseconds(5000)), 0);
  }
}

TEST_F(ServiceProcess, LogFolderThatAppearsLaterIsUsed) {
  std::string sub = dir_ / "later";
  log_ = sub + "/vyr_log.txt";
  StartService("wait_time_after_start_s = 1\n");
  // The service runs without a log until the folder can be written, and
  // says so (after the first try to open it, which "Service started" follows).
  ASSERT_GE(service_.WaitForLine("Service started", milliseconds(5000)), 0);
  ASSERT_GE(service_.WaitForLine("vyr_ls: the log file " + log_ + " cannot be opened",
                                 milliseconds(5000)),
            0);
  mkdir(sub.c_str(), 0755);
  ASSERT_TRUE(LogHas("VYR COM port open fail (COM3)", milliseconds(10000)));
  EXPECT_EQ(FindLine(ReadLines(log_), "Service started"), -1);
  service_.Signal(SIGTERM);
  EXPECT_EQ(service_.Wait(milliseconds(5000)), 0);
}

// The load lines follow their period as elapsed time compared signed: a
// period of 0 or less (or a stored 2^31..2^32-1) gives a line at every pass
// of 100 ms, not one line and then none.
TEST_F(ServiceProcess, SystemLoadPeriodNotPositiveGivesALineAtEveryPass) {
  for (const char* period : {"-5", "4294967291", "0"}) {
    SCOPED_TRACE(period);
    std::remove(log_.c_str());
    WriteSettings(std::string("wait_time_after_start_s = 1\nsystem_load_log_enable = true\n") +
                  "system_load_log_period_s = " + period + "\n");
    Child daemon;
    ASSERT_TRUE(daemon.Start({kVyrLs}, ServiceEnv()));
    EXPECT_TRUE(WaitUntil([&] { return CountContaining(ReadLines(log_), "System Load: ") >= 5; },
                          milliseconds(10000)));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(milliseconds(5000)), 0);
  }
}

TEST(ServiceInstall, InstallAndUninstallIntoUnitFolder) {
  TempDir units;
  std::map<std::string, std::string> env{{"VYR_LUMO_UNIT_DIR", units.path()}};
  const std::string unit = units / "vyr_lumo_service.service";
  {
    Child c;
    ASSERT_TRUE(c.Start({kVyrLs, "/INSTALL"}, env));
    ASSERT_EQ(c.Wait(milliseconds(10000)), 0);
    EXPECT_GE(FindLine(c.Lines(), "installed"), 0);
  }
  std::string text = ReadFile(unit).value_or("");
  EXPECT_NE(text.find("Description=VYR Lumo watchdog timer control service.\n"), std::string::npos);
  EXPECT_NE(text.find("ExecStart=\"" + kVyrLs + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(text.find("SyslogIdentifier=vyr_lumo_service\n"), std::string::npos);
  EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos);

  if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
    Child verify;
    ASSERT_TRUE(verify.Start({"/usr/bin/systemd-analyze", "verify", "--man=no", unit}));
    int rc = verify.Wait(milliseconds(60000));
    std::string out;
    for (const auto& l : verify.Lines()) out += l + "\n";
    EXPECT_EQ(rc, 0) << out;
  }

  {  // A second install fails because the unit exists, and says so.
    Child c;
    ASSERT_TRUE(c.Start({kVyrLs, "-install", "-silent"}, env));
    EXPECT_NE(c.Wait(milliseconds(10000)), 0);
    EXPECT_GE(FindLine(c.Lines(), "already installed"), 0);
  }
  {
    Child c;
    ASSERT_TRUE(c.Start({kVyrLs, "/Uninstall", "/SILENT"}, env));
    ASSERT_EQ(c.Wait(milliseconds(10000)), 0);
    EXPECT_TRUE(c.Lines().empty()) << "SILENT prints no confirmation";
  }
  EXPECT_NE(access(unit.c_str(), F_OK), 0);
  {  // Uninstalling a unit that is gone is no error.
    Child c;
    ASSERT_TRUE(c.Start({kVyrLs, "/uninstall"}, env));
    EXPECT_EQ(c.Wait(milliseconds(10000)), 0);
  }
  {
    Child c;
    ASSERT_TRUE(c.Start({kVyrLs, "/bogus"}, env));
    EXPECT_EQ(c.Wait(milliseconds(10000)), 2);
  }
}

// A bare word is no switch, and SILENT alone neither installs nor starts the
// service: each gives the usage text and exit code 2.
TEST(ServiceInstall, BareWordsAndSilentAloneGiveUsage) {
  TempDir units;
  std::map<std::string, std::string> env{{"VYR_LUMO_UNIT_DIR", units.path()}};
  const std::vector<std::vector<std::string>> cases = {
      {"install"}, {"INSTALL"}, {"uninstall"}, {"/silent"},
      {"-SILENT"}, {"silent"},  {"/"},         {"/install", "/uninstall"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{kVyrLs};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(args[0]);
    Child c;
    ASSERT_TRUE(c.Start(argv, env));
    ASSERT_EQ(c.Wait(milliseconds(10000)), 2);
    EXPECT_GE(FindLine(c.Lines(), "usage: vyr_ls"), 0);
    EXPECT_NE(access((units / "vyr_lumo_service.service").c_str(), F_OK), 0);
  }
}

// The unit names the program by its path as systemd reads it back: spaces,
// '%' and '$' in the folder's name reach systemd unchanged; a path systemd
// cannot start a program from at all is refused instead of installed.
TEST(ServiceInstall, ProgramPathIsWrittenAsSystemdReadsIt) {
  TempDir units;
  std::map<std::string, std::string> env{{"VYR_LUMO_UNIT_DIR", units.path()}};
  const std::string unit = units / "vyr_lumo_service.service";
  struct Case {
    std::string folder;
    std::string exec_start;  // "" when the install is refused
  };
  const Case cases[] = {
      {"a b%n $HOME", "ExecStart=\"" + units.path() + "/a b%%n $HOME/vyr_ls\"\n"},
      {"100%", "ExecStart=\"" + units.path() + "/100%%/vyr_ls\"\n"},
      {"back\\slash", ""},
      {"say \"hi\"", ""},
      {"it's", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string folder = units / c.folder;
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string program = folder + "/vyr_ls";
    std::filesystem::copy_file(kVyrLs, program);
    Child c_install;
    ASSERT_TRUE(c_install.Start({program, "/install", "/silent"}, env));
    const int rc = c_install.Wait(milliseconds(10000));
    if (c.exec_start.empty()) {
      EXPECT_EQ(rc, 1);
      EXPECT_GE(FindLine(c_install.Lines(), "systemd cannot start a program"), 0);
      EXPECT_NE(access(unit.c_str(), F_OK), 0) << "nothing installed";
      continue;
    }
    ASSERT_EQ(rc, 0);
    const std::string text = ReadFile(unit).value_or("");
    EXPECT_NE(text.find(c.exec_start), std::string::npos) << text;
    if (access("/usr/bin/systemd-analyze", X_OK) == 0) {
      // systemd reads the path back and checks that it names the program.
      Child verify;
      ASSERT_TRUE(verify.Start({"/usr/bin/systemd-analyze", "verify", "--man=no", unit}));
      int verified = verify.Wait(milliseconds(60000));
      std::string out;
      for (const auto& l : verify.Lines()) out += l + "\n";
      EXPECT_EQ(verified, 0) << out;
      EXPECT_EQ(out.find("vyr_ls"), std::string::npos) << out;
    }
    std::remove(unit.c_str());
  }
}

// The unit's sandbox: systemd reads it without a complaint, and the exposure
// it rates offline stays at 5.0 or less (systemd need not run for either).
TEST(ServiceInstall, UnitVerifiesAndItsExposureIsAtMostFive) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0)
    GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  TempDir units;
  std::map<std::string, std::string> env{{"VYR_LUMO_UNIT_DIR", units.path()}};
  const std::string unit = units / "vyr_lumo_service.service";
  Child install;
  ASSERT_TRUE(install.Start({kVyrLs, "/install", "/silent"}, env));
  ASSERT_EQ(install.Wait(milliseconds(10000)), 0);

  Child verify;
  ASSERT_TRUE(verify.Start({"/usr/bin/systemd-analyze", "verify", "--man=no", unit}));
  EXPECT_EQ(verify.Wait(milliseconds(60000)), 0);
  for (const auto& line : verify.Lines()) ADD_FAILURE() << "systemd-analyze verify: " << line;

  Child security;
  ASSERT_TRUE(security.Start(
      {"/usr/bin/systemd-analyze", "security", "--offline=yes", "--no-pager", unit}));
  security.Wait(milliseconds(60000));
  const std::string prefix = "Overall exposure level for vyr_lumo_service.service: ";
  const int at = FindLine(security.Lines(), prefix);
  ASSERT_GE(at, 0) << "no overall exposure in the report";
  const std::string line = security.Lines()[size_t(at)];
  const double exposure = std::strtod(line.c_str() + line.find(prefix) + prefix.size(), nullptr);
  EXPECT_GT(exposure, 0.0) << line;
  EXPECT_LE(exposure, 5.0) << line;
}

TEST(ServiceInstall, FailureInUnwritableFolderSaysWhat) {
  std::map<std::string, std::string> env{{"VYR_LUMO_UNIT_DIR", "/nonexistent/units"}};
  Child c;
  ASSERT_TRUE(c.Start({kVyrLs, "/install"}, env));
  EXPECT_EQ(c.Wait(milliseconds(10000)), 1);
  EXPECT_GE(FindLine(c.Lines(), "cannot create /nonexistent/units/vyr_lumo_service.service"), 0);
}

}  // namespace
}  // namespace vyr::test
