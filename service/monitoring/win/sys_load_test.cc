#include "service/monitoring/sys_load.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <regex>

#include "service/monitoring/win/test_helpers.h"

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
  wintest::WaitUntil(
      [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500); });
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

TEST(SysLoadWinTest, MemoryTextInWholeKilobytes) {
  const std::string text = SysLoad().MemoryStatusText();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("RAM in use - (\\d+)%; Total RAM - (\\d+) Kbytes; Free RAM - (\\d+) Kbytes; "
                 "Total swap - (\\d+) Kbytes; Free swap - (\\d+) Kbytes;")))
      << text;
  const auto figure = [&m](int i) { return std::stoull(m[i].str()); };
  EXPECT_LE(figure(1), 100u);
  EXPECT_GT(figure(2), 0u);
  EXPECT_LE(figure(3), figure(2));
  EXPECT_GE(figure(4), figure(2) / 2);  // the commit limit holds the RAM and the page files
  EXPECT_LE(figure(5), figure(4));
}

TEST(SysLoadWinTest, DecimalDigits) {
  EXPECT_EQ(UInt64ToDecimal(0), "0");
  EXPECT_EQ(UInt64ToDecimal(1024), "1024");
  EXPECT_EQ(UInt64ToDecimal(18446744073709551615ull), "18446744073709551615");
}

}  // namespace
}  // namespace vyr
