#include "service/monitoring/sys_load.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "service/monitoring/win/test_helpers.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

TEST(SysLoadWinTest, OneInstancePerProcessorThenTheTotal) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  SysLoad load;
  std::string error;
  EXPECT_EQ(load.ProcessorInstanceCount(&error), int32_t(info.dwNumberOfProcessors) + 1) << error;
  EXPECT_EQ(error, "");
}

TEST(SysLoadWinTest, UsageBetweenTwoSamplesIsAShareOfTheTime) {
  SysLoad load;
  ASSERT_TRUE(load.SampleProcessorTimes());
  // Enough time for the system's idle counters to move by many ticks.
  const auto start = std::chrono::steady_clock::now();
  test::WaitUntil(
      [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500); },
      wintest::kChildWait);
  ASSERT_TRUE(load.SampleProcessorTimes());
  const int32_t count = load.ProcessorInstanceCount();
  for (int32_t i = 0; i < count; ++i) {
    // The counters advance in ticks of the system clock: a few percent either way.
    EXPECT_GE(load.CpuUsagePercent(i), -5) << i;
    EXPECT_LE(load.CpuUsagePercent(i), 105) << i;
  }
  EXPECT_EQ(load.CpuUsagePercent(-1), 0);
  EXPECT_EQ(load.CpuUsagePercent(count), 0);
}

TEST(SysLoadWinTest, TwoSamplesWithTheSameTimeGiveZero) {
  SysLoad load([] { return int64_t(133000000000000000); });
  ASSERT_GT(load.ProcessorInstanceCount(), 1);
  ASSERT_TRUE(load.SampleProcessorTimes());
  EXPECT_EQ(load.CpuUsagePercent(load.ProcessorInstanceCount() - 1), 0);
}

// The line carries the system's own record, whatever it holds: the totals
// exactly, the free figures as they stood around the call. (A 32-bit
// process under user-mode emulation on a host of more than 4 GiB gets a
// total that wrapped at 4 GiB, and a load computed from it: the line must
// show those too.)
TEST(SysLoadWinTest, MemoryTextInWholeKilobytes) {
  MEMORYSTATUSEX before{};
  before.dwLength = sizeof before;
  ASSERT_TRUE(GlobalMemoryStatusEx(&before));
  const std::string text = SysLoad().MemoryStatusText();
  MEMORYSTATUSEX after{};
  after.dwLength = sizeof after;
  ASSERT_TRUE(GlobalMemoryStatusEx(&after));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("RAM in use - (\\d+)%; Total RAM - (\\d+) Kbytes; Free RAM - (\\d+) Kbytes; "
                 "Total swap - (\\d+) Kbytes; Free swap - (\\d+) Kbytes;")))
      << text;
  const auto figure = [&m](int i) { return std::stoull(m[i].str()); };
  EXPECT_EQ(figure(2), before.ullTotalPhys / 1024) << text;
  EXPECT_EQ(figure(4), before.ullTotalPageFile / 1024) << text;
  // What other processes take and give back moves the free figures and the
  // load a little between the three calls.
  const auto within = [](uint64_t value, uint64_t a, uint64_t b, uint64_t band) {
    return value + band >= std::min(a, b) && value <= std::max(a, b) + band;
  };
  const uint64_t band_kb = 256 * 1024;
  EXPECT_TRUE(within(figure(1), before.dwMemoryLoad, after.dwMemoryLoad, 5)) << text;
  EXPECT_TRUE(within(figure(3), before.ullAvailPhys / 1024, after.ullAvailPhys / 1024, band_kb))
      << text;
  EXPECT_TRUE(
      within(figure(5), before.ullAvailPageFile / 1024, after.ullAvailPageFile / 1024, band_kb))
      << text;
}

TEST(SysLoadWinTest, DecimalDigits) {
  EXPECT_EQ(UInt64ToDecimal(0), "0");
  EXPECT_EQ(UInt64ToDecimal(1024), "1024");
  EXPECT_EQ(UInt64ToDecimal(18446744073709551615ull), "18446744073709551615");
}

}  // namespace
}  // namespace vyr
