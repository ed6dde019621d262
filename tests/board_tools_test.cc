// vyr_lumoctl, the board simulator and the real vyr_ls together: a write of
// the board's period that fails or is cut short leaves a settings file on
// which the daemon feeds whichever period the board holds.
#include <signal.h>

#include "platform/settings_store.h"
#include "tests/scenario.h"

namespace vyr::test {
namespace {

const std::string kLumoctl = VYR_BIN_DIR "/vyr_lumoctl";

class BoardToolsScenario : public Scenario {
 protected:
  /// The life message period the settings file holds; -1 when none.
  int32_t StoredLifePeriodMs() {
    SettingsStore store;
    if (!store.Open(dir_ / "settings.toml")) return -1;
    const auto value = store.Read("life_beakon_period_ms");
    return value && value->kind == SettingKind::kInteger ? value->integer : -1;
  }

  /// Starts vyr_ls on the settings file as it stands.
  void StartDaemon() { ASSERT_TRUE(service_.Start({kVyrLs}, ServiceEnv())); }

  /// True when the board is fed `feeds` times after its timer started,
  /// without its watchdog firing; false as soon as it fires.
  bool FedWithoutReset(int feeds, milliseconds timeout) {
    WaitUntil(
        [&] {
          return CountContaining(board_.Lines(), "event watchdog fired") > 0 ||
                 CountContaining(board_.Lines(), "rx CMD_TIMER_RESET") >= feeds;
        },
        timeout);
    return CountContaining(board_.Lines(), "event watchdog fired") == 0 &&
           CountContaining(board_.Lines(), "rx CMD_TIMER_RESET") >= feeds;
  }
};

// The board's period is 2 s and the new one 9 s: a life period stored for
// 9 s (3 s) would let the 2 s board reset the PC. The board hangs when the
// write arrives, without storing it; the tool either gives up on it or is
// interrupted right after its first store.
class PeriodWriteScenario : public BoardToolsScenario,
                            public ::testing::WithParamInterface<bool> {};

TEST_P(PeriodWriteScenario, LeavesTheDaemonFeedingThePeriodTheBoardHolds) {
  const bool interrupt = GetParam();
  StartBoard({"--watchdog-period", "2", "--hang-at-write"});
  WriteSettings("");
  Child tool;
  ASSERT_TRUE(tool.Start({kLumoctl, "set", "--port", "COM3", "period=9"}, ServiceEnv()));
  if (interrupt) {
    ASSERT_GE(tool.WaitForLine("Stored life_beakon_period_ms", milliseconds(15000)), 0);
    tool.Signal(SIGINT);
  }
  EXPECT_EQ(tool.Wait(milliseconds(30000)), 1);
  const int32_t life = StoredLifePeriodMs();
  EXPECT_GT(life, 0);
  EXPECT_LE(life * 3, 2000) << "three feeds in the 2 s the board still has";

  board_.SendLine("hang-at-write off");
  ASSERT_GE(board_.WaitForLine("ctl hang-at-write off", milliseconds(5000)), 0);
  StartDaemon();
  ASSERT_TRUE(BoardHas("rx CMD_TIMER_INIT", milliseconds(15000)));
  // Two of the board's periods at three feeds each.
  EXPECT_TRUE(FedWithoutReset(7, milliseconds(15000)));
  StopService();
}

INSTANTIATE_TEST_SUITE_P(HangOrInterrupt, PeriodWriteScenario, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "SigintAfterTheFirstStore" : "BoardHangsAtTheWrite";
                         });

}  // namespace
}  // namespace vyr::test
