#include "service/reset_history.h"

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/log_file.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

constexpr int64_t kNow = 1797000000;  // 2026-12-11 14:40 UTC, a moment like any other
constexpr int64_t kHour = 3600;

HistoryRecord At(int64_t t, HistoryKind kind, int32_t failed = 0) {
  HistoryRecord r;
  r.time_s = t;
  r.kind = kind;
  r.failed_cycles = failed;
  return r;
}

TEST(ResetHistory, RecordLinesReadBackOrAreRefused) {
  HistoryRecord pc = At(kNow, HistoryKind::kPcReset, 31);
  pc.modem_resets = 3;
  pc.checks = "ICMP - 192.0.2.1: fail; HTTP - example.org/: fail";
  for (const HistoryRecord& r : {pc, At(0, HistoryKind::kStart), At(kNow, HistoryKind::kStop),
                                 At(kNow - 1, HistoryKind::kModemReset, 11),
                                 At(kNow, HistoryKind::kSleep), At(kNow + 1, HistoryKind::kWake)}) {
    const std::string line = FormatHistoryRecord(r);
    EXPECT_EQ(ParseHistoryRecord(line), r) << line;
  }
  EXPECT_EQ(FormatHistoryRecord(At(0, HistoryKind::kStart)), "1970-01-01T00:00:00Z\tstart");
  EXPECT_EQ(ParseUtcTimeText("2000-02-29T23:59:59Z"), 951868799);
  // Tabs and line ends in a check address cannot split the record.
  pc.checks = "a\tb\nc";
  EXPECT_EQ(ParseHistoryRecord(FormatHistoryRecord(pc))->checks, "a b c");

  for (const char* bad :
       {"", "start", "2026-12-12T10:00:00Z", "2026-12-12T10:00:00Z\treboot",
        "2026-12-12 10:00:00\tstart", "2026-13-12T10:00:00Z\tstart",
        "2026-12-12T10:00:00Z\tstart\textra", "2026-12-12T10:00:00Z\tsleep\tfailed=1",
        "2026-12-12T10:00:00Z\tpc_reset\tfailed=x\tmodem_resets=1\t",
        "2026-12-12T10:00:00Z\tpc_reset\tfailed=3", "2026-12-12T10:0"}) {
    EXPECT_FALSE(ParseHistoryRecord(bad)) << bad;
  }
}

TEST(ResetHistory, PreviousRunLineTellsHowTheLastRunEnded) {
  const HistoryRecord pc = At(kNow, HistoryKind::kPcReset, 31);
  const std::string lost =
      "The previous run ended without a stop: the board reset the PC, or power was lost";
  struct Case {
    std::vector<HistoryRecord> records;
    std::string line;
  } cases[] = {
      {{}, ""},
      {{At(kNow - 9, HistoryKind::kStart), pc},
       "Started after a PC reset requested at " + LocalTimeText(kNow) +
           " after 31 failed check cycles"},
      {{At(kNow, HistoryKind::kStart)}, lost},
      {{pc, At(kNow + 60, HistoryKind::kStart), At(kNow + 99, HistoryKind::kModemReset)}, lost},
      {{pc, At(kNow + 60, HistoryKind::kStop)},
       "The previous run ended with a stop at " + LocalTimeText(kNow + 60)},
      // A sleep is a pause in order; a run that went on after the wake-up
      // and ended without a stop is lost like any other.
      {{At(kNow, HistoryKind::kStart), At(kNow + 60, HistoryKind::kSleep)},
       "The previous run ended with the PC going to sleep at " + LocalTimeText(kNow + 60)},
      {{At(kNow, HistoryKind::kStart), At(kNow + 60, HistoryKind::kSleep),
        At(kNow + 90, HistoryKind::kWake)},
       lost},
  };
  for (const auto& c : cases) EXPECT_EQ(PreviousRunLine(c.records), c.line);
}

// The budget under clocks that are wrong or jump: the PCs boot with the
// clock of their battery until time sync sets it.
TEST(ResetHistory, PcResetBudgetUnderJumpingClocks) {
  constexpr int64_t k2000 = 946684800;  // where a clock without its battery starts
  struct Case {
    const char* what;
    int64_t now;
    std::vector<int64_t> resets;  // times of the PC reset records
    int32_t limit;
    int32_t left;
    int64_t until;  // when one comes free, while none is left
  } cases[] = {
      {"no limit", kNow, {kNow - kHour, kNow}, 0, 0, 0},
      {"none in the last day", kNow, {kNow - 25 * kHour}, 1, 1, 0},
      {"one an hour ago spends a limit of 1", kNow, {kNow - kHour}, 1, 0, kNow + 23 * kHour},
      {"the oldest of those counted frees first",
       kNow,
       {kNow - 30 * kHour, kNow - 20 * kHour, kNow - 2 * kHour},
       2,
       0,
       kNow + 4 * kHour},
      {"three in a day under a limit of 5",
       kNow,
       {kNow - 3 * kHour, kNow - 2 * kHour, kNow - kHour},
       5,
       2,
       0},
      // The clock jumped a year forward: the old records lie far behind and
      // spend nothing, as after a day.
      {"clock a year ahead of the records", kNow, {kNow - 365 * 24 * kHour}, 1, 1, 0},
      // The clock jumped a year back: records dated a year ahead must not
      // block the resets until the clock gets there.
      {"clock a year behind the records",
       kNow,
       {kNow + 365 * 24 * kHour, kNow + 365 * 24 * kHour + 60},
       1,
       1,
       0},
      // Set back by a few minutes (time sync after a fast clock): still
      // counted, and free again at most two days from now.
      {"a record a little ahead still counts", kNow, {kNow + 600}, 1, 0, kNow + 600 + 24 * kHour},
      {"ahead by more than a day: not counted", kNow, {kNow + 25 * kHour}, 1, 1, 0},
      // Every boot of a PC without a clock battery starts at the same wrong
      // time: its resets lie within a day of each other and are counted.
      {"the same wrong clock at each boot",
       k2000 + 400,
       {k2000 + 120, k2000 + 300},
       2,
       0,
       k2000 + 120 + 24 * kHour},
  };
  for (const auto& c : cases) {
    std::vector<HistoryRecord> records{At(c.resets.front() - 5, HistoryKind::kStart)};
    for (int64_t t : c.resets) records.push_back(At(t, HistoryKind::kPcReset));
    records.push_back(At(c.resets.back() + 1, HistoryKind::kModemReset));
    const PcResetBudget b = CountPcResetBudget(records, c.now, c.limit);
    EXPECT_EQ(b.limited, c.limit > 0) << c.what;
    if (!b.limited) continue;
    EXPECT_EQ(b.left, c.left) << c.what;
    EXPECT_EQ(b.left == 0 ? b.until_s : 0, c.until) << c.what;
    EXPECT_LE(b.until_s, c.now + 2 * 24 * kHour) << c.what;
  }
}

// The file: a missing one, a damaged one, one at its bound, and a folder
// that cannot be written, each costing only its own lines.
TEST(ResetHistory, FileFaultsCostOnlyTheirLines) {
  test::TempDir dir;
  const std::string good = FormatHistoryRecord(At(kNow - 60, HistoryKind::kStart)) + "\n" +
                           FormatHistoryRecord(At(kNow - 30, HistoryKind::kPcReset, 7)) + "\n";
  std::string full;
  for (int i = 0; i < 1000; ++i) full += FormatHistoryRecord(At(i, HistoryKind::kStart)) + "\n";
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nullopt: no file
    std::string folder;               // where the file is, under dir
    const char* said;                 // what Load says, empty for nothing
    size_t records_loaded;
    bool append_written;
    int64_t first_kept;  // the oldest record's time after the append
  } cases[] = {
      {"missing", std::nullopt, "a", "not found: a new one is begun", 0, true, kNow},
      {"intact", good, "b", "", 2, true, kNow - 60},
      {"damaged, last line cut short", "garbage\n" + good + "2026-12-1", "c",
       ": 2 damaged lines skipped", 2, true, kNow - 60},
      {"at its bound", full, "d", "", 1000, true, 1},
      {"in a folder that cannot be made", std::nullopt, "e/sub", "cannot be read: Not a directory",
       0, false, kNow},
  };
  test::WriteFile(dir / "e", "");  // a file where the folder would be
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = dir / c.folder;
    MakeFolders(folder, nullptr);
    const std::string path = folder + "/reset_history.txt";
    if (c.text) test::WriteFile(path, *c.text);
    ResetHistory history(path);
    const std::vector<std::string> said = history.Load();
    if (*c.said == '\0') {
      EXPECT_TRUE(said.empty()) << said.front();
    } else {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said[0].find(c.said), std::string::npos) << said[0];
    }
    EXPECT_EQ(history.Records().size(), c.records_loaded);
    std::string error;
    EXPECT_EQ(history.Append(At(kNow, HistoryKind::kStart), &error), c.append_written) << error;
    // Kept in memory whether or not the disk has it: the budget counts it.
    const std::vector<HistoryRecord> records = history.Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().time_s, c.first_kept);
    EXPECT_EQ(records.back().time_s, kNow);
    if (!c.append_written) continue;
    // What the disk holds reads back whole: the same records, no damage.
    ResetHistory again(path);
    EXPECT_TRUE(again.Load().empty());
    EXPECT_EQ(again.Records(), records);
    EXPECT_LE(records.size(), 1000u);
  }
}

}  // namespace
}  // namespace vyr
