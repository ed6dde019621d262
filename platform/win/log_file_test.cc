// The log's stamp and line form, and what only Windows has, under Wine.
// What the log's file promises on both systems: log_file_contract_test.cc.
#include "platform/log_file.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace vyr {
namespace {

std::string SystemStamp() {
  char date[128], time[128];
  ::GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, nullptr, nullptr, date, sizeof date);
  ::GetTimeFormatA(LOCALE_USER_DEFAULT, 0, nullptr, nullptr, time, sizeof time);
  return std::string(date) + " " + time;
}

TEST(WinLogLine, StampIsTheUsersShortDateAndLongTime) {
  // Taken between two of the system's own, so that a second's turn is seen.
  const std::string before = SystemStamp();
  const std::string stamp = LocalTimeStamp();
  const std::string after = SystemStamp();
  EXPECT_TRUE(stamp == before || stamp == after) << stamp << " / " << before;
}

TEST(WinLogLine, LineIsInTheAnsiCodePageEndedByCrLf) {
  // An e acute, and a text longer than any buffer of the line.
  const std::wstring wide = L"Service started: caf\u00e9 " + std::wstring(5000, L'x');
  char ansi[8192] = {};
  const int n =
      ::WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, ansi, sizeof ansi, nullptr, nullptr);
  ASSERT_GT(n, 1);
  const std::string message = "Service started: caf\xc3\xa9 " + std::string(5000, 'x');
  EXPECT_EQ(LogLineText("1.2.2026 9:05:33", message),
            "1.2.2026 9:05:33 - " + std::string(ansi) + "\r\n");
}

TEST(WinLogFile, ADeviceNameIsNoFile) {
  LogFileHandle file;
  EXPECT_EQ(file.Open("NUL"), LogFileHandle::OpenResult::kNotRegular);
  EXPECT_FALSE(file.IsOpen());
}

}  // namespace
}  // namespace vyr
