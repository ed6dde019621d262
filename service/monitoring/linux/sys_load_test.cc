/*
 * Runs SysLoad on a made-up proc folder with a clock moved by hand, so that the expected
 * percentages are exact. The usage tests write a stat file, take a sample, advance the clock,
 * write new tick counts and sample again. Further tests cover absent data, the memory text, the
 * real machine and the writing of decimal numbers.
 */
#include "service/monitoring/sys_load.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "tests/support/test_support.h"

namespace vyr {
namespace {

using test::TempDir;
using test::WriteFile;

constexpr const char* kObjectMissing = "Unable to locate the \"Processor\" performance object";
constexpr const char* kCounterMissing =
    "Unable to locate the \"% of CPU usage\" performance counter";
constexpr int64_t kSecond = 10000000;  // in 100-ns units

// A /proc/stat with the given idle and iowait ticks per processor; the total
// line holds their sums, as the kernel writes it.
std::string StatText(const std::vector<std::pair<uint64_t, uint64_t>>& cpus) {
  // Only idle and iowait vary; the other columns are filler. The lines after the processors must
  // be passed over by the reader.
  uint64_t idle = 0, iowait = 0;
  std::string lines;
  for (size_t i = 0; i < cpus.size(); ++i) {
    idle += cpus[i].first;
    iowait += cpus[i].second;
    lines += "cpu" + std::to_string(i) + " 500 3 200 " + std::to_string(cpus[i].first) + " " +
             std::to_string(cpus[i].second) + " 0 7 0 0 0\n";
  }
  return "cpu  1000 6 400 " + std::to_string(idle) + " " + std::to_string(iowait) +
         " 0 14 0 0 0\n" + lines + "intr 12345 0 1\nctxt 999\nbtime 1700000000\n";
}

class SysLoadTest : public ::testing::Test {
 protected:
  SysLoad MakeLoad() {
    // The clock reads now_ anew at each call, so a test moves time by changing the member. The
    // object must not outlive the fixture.
    return SysLoad(proc_.path(), [this] { return now_; });
  }
  void WriteStat(const std::string& text) { WriteFile(proc_ / "stat", text); }

  TempDir proc_;
  int64_t now_ = 133000000000000000;
  // Tick counts are scaled by the machine's own rate, so one second is hz_ ticks wherever the
  // tests run.
  const uint64_t hz_ = uint64_t(sysconf(_SC_CLK_TCK));
};

TEST_F(SysLoadTest, TwoProcessorsGiveThreeInstancesWithTheTotalLast) {
  WriteStat(StatText({{1000, 10}, {2000, 20}}));
  SysLoad load = MakeLoad();
  // No sample has been taken yet, so asking for the count takes the first one; the usage below is
  // measured from it.
  EXPECT_EQ(load.ProcessorInstanceCount(), 3);

  // Over 10 s: cpu0 idle 3 s, cpu1 idle 1 s plus 1 s waiting for I/O.
  now_ += 10 * kSecond;
  WriteStat(StatText({{1000 + 3 * hz_, 10}, {2000 + hz_, 20 + hz_}}));
  std::string error = "untouched";
  ASSERT_TRUE(load.SampleProcessorTimes(&error));
  EXPECT_EQ(error, "untouched");
  // cpu0 is idle 3 s of 10 (70), cpu1 2 s with the I/O wait (80). The total's 5 s are divided by
  // two processors: 2.5 s of 10, so 75.
  EXPECT_EQ(load.CpuUsagePercent(0), 70);
  EXPECT_EQ(load.CpuUsagePercent(1), 80);
  EXPECT_EQ(load.CpuUsagePercent(2), 75);  // idle 5 s of 20 processor-seconds
  // An index outside the list gives 0 and no error.
  for (int32_t index : {-1, 3, 1000}) EXPECT_EQ(load.CpuUsagePercent(index), 0) << index;
  EXPECT_EQ(load.ProcessorInstanceCount(), 3);
}

TEST_F(SysLoadTest, UsageIsTruncatedAndNotClamped) {
  struct Case {
    uint64_t idle_ticks_per_10s;  // idle time in hundredths of a second
    int32_t usage;
  };
  // Idle 3.33 s of 10 s: 100 - 33.3 truncated toward zero -> 67.
  // Idle 20 s of 10 s (counter and clock disagree): -100.
  const Case cases[] = {{0, 100}, {33 * 10 + 3, 67}, {100, 90}, {1000, 0}, {2000, -100}};
  for (const Case& c : cases) {
    WriteStat(StatText({{50, 0}}));
    // A new object for each case, so that its first sample is the baseline and nothing carries
    // over from the case before.
    SysLoad load = MakeLoad();
    ASSERT_TRUE(load.SampleProcessorTimes());
    now_ += 10 * kSecond;
    WriteStat(StatText({{50 + c.idle_ticks_per_10s * hz_ / 100, 0}}));
    ASSERT_TRUE(load.SampleProcessorTimes());
    EXPECT_EQ(load.CpuUsagePercent(0), c.usage) << c.idle_ticks_per_10s;
  }
}

TEST_F(SysLoadTest, EqualTimeStampsGiveZero) {
  WriteStat(StatText({{100, 0}, {100, 0}}));
  SysLoad load = MakeLoad();
  ASSERT_TRUE(load.SampleProcessorTimes());
  // One second of idle ticks is added but now_ stays put. The elapsed time is zero, and the result
  // must be 0 rather than a division by it.
  WriteStat(StatText({{100 + hz_, 0}, {100, 0}}));
  ASSERT_TRUE(load.SampleProcessorTimes());
  for (int32_t index : {0, 1, 2}) EXPECT_EQ(load.CpuUsagePercent(index), 0);
}

TEST_F(SysLoadTest, MissingProcessorDataIsReportedAsAnError) {
  SysLoad no_file = MakeLoad();
  std::string error;
  EXPECT_FALSE(no_file.SampleProcessorTimes(&error));
  EXPECT_EQ(error, kObjectMissing);
  // Without a total line the list is never fixed, so the count stays -1 and a later sample may
  // still set it.
  EXPECT_EQ(no_file.ProcessorInstanceCount(), -1);
  EXPECT_EQ(no_file.CpuUsagePercent(0), 0);

  WriteStat("intr 1 2 3\nctxt 5\n");
  SysLoad no_cpu = MakeLoad();
  EXPECT_FALSE(no_cpu.SampleProcessorTimes(&error));
  EXPECT_EQ(error, kObjectMissing);
  EXPECT_EQ(no_cpu.ProcessorInstanceCount(), -1);

  // Three fields end before the idle column: the processors are found, but their counter is not,
  // hence the other message.
  WriteStat("cpu  1 2 3\ncpu0 1 2 3\ncpu1 1 2 3\n");
  SysLoad no_idle = MakeLoad();
  EXPECT_FALSE(no_idle.SampleProcessorTimes(&error));
  EXPECT_EQ(error, kCounterMissing);
  EXPECT_EQ(no_idle.ProcessorInstanceCount(&error), 3);  // fixed by the failed sample

  // The same object recovers once the file is complete, as its three instances are already known.
  WriteStat(StatText({{10, 0}, {10, 0}}));
  EXPECT_TRUE(no_idle.SampleProcessorTimes());
}

TEST_F(SysLoadTest, MemoryStatusText) {
  struct Case {
    const char* meminfo;
    const char* text;
  };
  // First case: 6000000 of 8000000 used is 75%, and 5000000 - 1234567 leaves 3765433. Second: 100
  // + 20 + 213 = 333 available, so 66.7 is cut to 66, and 301 committed against a limit of 300
  // leaves 0, not a wrapped number.
  const Case cases[] = {
      {"MemTotal:        8000000 kB\nMemFree:          100000 kB\nMemAvailable:    2000000 kB\n"
       "Buffers:           50000 kB\nCached:          1000000 kB\nSwapTotal:       1000000 kB\n"
       "CommitLimit:     5000000 kB\nCommitted_AS:    1234567 kB\nHugePages_Total:       0\n",
       "RAM in use - 75%; Total RAM - 8000000 Kbytes; Free RAM - 2000000 Kbytes; "
       "Total swap - 5000000 Kbytes; Free swap - 3765433 Kbytes;"},
      // A kernel without MemAvailable: free, buffers and page cache.
      {"MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 213 kB\n"
       "CommitLimit: 300 kB\nCommitted_AS: 301 kB\n",
       "RAM in use - 66%; Total RAM - 1000 Kbytes; Free RAM - 333 Kbytes; "
       "Total swap - 300 Kbytes; Free swap - 0 Kbytes;"},
      {"",
       "RAM in use - 0%; Total RAM - 0 Kbytes; Free RAM - 0 Kbytes; "
       "Total swap - 0 Kbytes; Free swap - 0 Kbytes;"},
  };
  for (const Case& c : cases) {
    WriteFile(proc_ / "meminfo", c.meminfo);
    EXPECT_EQ(MakeLoad().MemoryStatusText(), c.text);
  }
}

TEST(SysLoadSystemTest, ReadsThisMachine) {
  SysLoad load;
  std::string error;
  int32_t count = load.ProcessorInstanceCount(&error);
  // At least one processor and the total.
  ASSERT_GE(count, 2) << error;
  ASSERT_TRUE(load.SampleProcessorTimes(&error)) << error;
  // The total must begin with a digit other than 0, so an unread meminfo, which yields zeros,
  // fails here.
  EXPECT_TRUE(std::regex_match(load.MemoryStatusText(),
                               std::regex("RAM in use - [0-9]+%; Total RAM - [1-9][0-9]* Kbytes; "
                                          "Free RAM - [0-9]+ Kbytes; Total swap - [0-9]+ Kbytes; "
                                          "Free swap - [0-9]+ Kbytes;")));
}

// The edges are 0, which still needs one digit, and the largest 64-bit value, which takes 20.
TEST(UInt64ToDecimalTest, Digits) {
  EXPECT_EQ(UInt64ToDecimal(0), "0");
  EXPECT_EQ(UInt64ToDecimal(7), "7");
  EXPECT_EQ(UInt64ToDecimal(10), "10");
  EXPECT_EQ(UInt64ToDecimal(1234567890), "1234567890");
  EXPECT_EQ(UInt64ToDecimal(18446744073709551615ULL), "18446744073709551615");
}

}  // namespace
}  // namespace vyr
