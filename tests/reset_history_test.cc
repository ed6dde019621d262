// The real vyr_ls with the simulator: the reset history written before the
// board gets a reset, the next run's word on how the last one ended, the PC
// reset limit counted across runs, and the status as vyr_lumoctl and a
// metrics collector see it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/file.h"
#include "tests/scenario.h"

namespace vyr::test {
namespace {

const std::string kLumoctl = VYR_BIN_DIR "/vyr_lumoctl";

// N = 1, M = 0: from the second failed cycle on, every failed cycle asks
// for a modem and a PC reset. Both addresses fail fast.
const char kFailingChecks[] =
    "wait_time_after_start_s = 1\n"
    "check_ok_period_s = 1\n"
    "check_fail_period_s = 1\n"
    "check_fail_loop_count = 1\n"
    "check_fail_loop_count_before_reset_comp = 0\n"
    "reset_modem = true\n"
    "reset_comp = true\n"
    "check_addr_count = 2\n"
    "check_addr_0 = \"ICMP - 0.0.0.0\"\n"
    "check_addr_1 = \"HTTP - 127.0.0.1:1/\"\n";

class ResetHistoryScenario : public Scenario {
 protected:
  std::string History() { return ReadFile(dir_ / "state/reset_history.txt").value_or(""); }

  /// Runs vyr_lumoctl status with `options`; its exit status, its output in
  /// *out.
  int Status(const std::string& options, std::string* out) {
    const std::string file = dir_ / "status.out";
    const std::string command = "VYR_LUMO_RUNTIME_DIR='" + dir_.path() + "' " + kLumoctl +
                                " status " + options + " > '" + file + "' 2>&1";
    const int status = std::system(command.c_str());
    *out = ReadFile(file).value_or("");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(ResetHistoryScenario, ResetsAreRecordedLimitedAndShown) {
  StartBoard();
  mkdir((dir_ / "metrics").c_str(), 0755);
  const std::string settings = std::string(kFailingChecks) + "reset_comp_max_count_per_day = 1\n" +
                               "status_textfile_dir = \"" + (dir_ / "metrics") + "\"\n";

  // The first run: the PC reset is on the disk by the time the board has
  // it; then the PC "dies" without a stop.
  StartService(settings);
  ASSERT_TRUE(BoardHas("rx CMD_PC_RESET", milliseconds(20000)));
  const std::string history = History();
  service_.Signal(SIGKILL);
  service_.Wait(milliseconds(5000));
  EXPECT_NE(history.find("\tstart\n"), std::string::npos) << history;
  EXPECT_NE(history.find("\tmodem_reset\tfailed=2\tmodem_resets=1\t"), std::string::npos)
      << history;
  EXPECT_NE(history.find("\tpc_reset\tfailed=2\tmodem_resets=1\tICMP - 0.0.0.0: fail; "
                         "HTTP - 127.0.0.1:1/: fail\n"),
            std::string::npos)
      << history;

  // The second run says why the PC restarted, and the limit of one PC
  // reset a day, counted from the history, makes its escalation a modem
  // reset.
  const int modem_before = CountContaining(board_.Lines(), "rx CMD_MODEM_RESET");
  Child second;
  StartService(settings, {}, -1, &second);
  ASSERT_TRUE(
      LogHas("PC reset limit of 1 in 24 h reached: modem resets only until ", milliseconds(20000)));
  ASSERT_TRUE(WaitUntil(
      [&] { return CountContaining(board_.Lines(), "rx CMD_MODEM_RESET") > modem_before; },
      milliseconds(5000)));
  // Among the second run's first lines, before the board's.
  const auto log = Log();
  const int started = FindLine(log, "Started after a PC reset requested at ");
  ASSERT_GE(started, 0);
  EXPECT_NE(log[started].find(" after 2 failed check cycles"), std::string::npos) << log[started];
  ASSERT_NE(log[started - 1].find("Service started"), std::string::npos) << log[started - 1];
  EXPECT_EQ(CountContaining({log.begin(), log.begin() + started}, "Service started"), 2);
  EXPECT_EQ(CountContaining(board_.Lines(), "rx CMD_PC_RESET"), 1);

  // What an administrator's tools see while it runs.
  std::string out;
  ASSERT_TRUE(WaitUntil([&] { return Status("--json", &out) == 0; }, milliseconds(5000))) << out;
  for (const char* part :
       {"\"running\": true", "\"port\": \"COM3\"", "\"model\": \"VYR Lumo", "\"connected\": true",
        "\"timer_running\": true", "\"last_result\": \"fail\"", "\"pc_resets_24h\": 1",
        "\"pc_resets_total\": 1", "\"pc_reset_limit_per_24h\": 1", "\"pc_resets_left\": 0",
        "\"modem_resets_only_until\": \"20"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  }
  EXPECT_EQ(Status("", &out), 0) << out;
  EXPECT_NE(out.find("PC reset budget: 0 of 1 left, modem resets only until "), std::string::npos)
      << out;
  const std::string prom = dir_ / "metrics/vyr_lumo.prom";
  const std::string metrics = ReadFile(prom).value_or("");
  EXPECT_NE(metrics.find("vyr_lumo_pc_resets_total 1\n"), std::string::npos) << metrics;
  if (access("/usr/bin/promtool", X_OK) == 0) {
    const std::string command = "/usr/bin/promtool check metrics < '" + prom + "' > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << metrics;
  }

  // Stopped, the status says so, and so does the exit status.
  StopService(&second);
  EXPECT_EQ(Status("--json", &out), 3) << out;
  EXPECT_NE(out.find("\"running\": false"), std::string::npos) << out;
  EXPECT_NE(History().rfind("\tstop\n"), std::string::npos);
  if (access("/usr/bin/promtool", X_OK) != 0)
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus): metrics not checked";
}

// A history that cannot be kept costs only its own lines: the service
// feeds the board and carries out the resets.
TEST_F(ResetHistoryScenario, UnwritableHistoryFolderCostsOnlyItsLines) {
  StartBoard();
  // A folder where the history file would be: a file at the folder's own
  // name would be moved aside at the start, and a new folder made.
  ASSERT_TRUE(MakeFolders(dir_ / "state/reset_history.txt", nullptr));
  StartService(std::string(kFailingChecks) + "life_beakon_period_ms = 200\n");
  ASSERT_TRUE(BoardHas("rx CMD_PC_RESET", milliseconds(20000)));
  ASSERT_TRUE(BoardHas("rx CMD_TIMER_RESET", milliseconds(5000)));
  StopService();
  const auto log = Log();
  EXPECT_GE(FindLine(log, "Reset history "), 0);
  EXPECT_EQ(CountContaining(log, "Reset history cannot be written: "), 1);
  EXPECT_GE(FindLine(log, "reset pc ok"), 0);
}

}  // namespace
}  // namespace vyr::test
