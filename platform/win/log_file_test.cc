// The log's file, stamp and line form on Windows, under Wine.
#include "platform/log_file.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vyr {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class WinLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_GT(::GetTempPathA(MAX_PATH, temp), 0u);
    dir_ = std::string(temp) + "vyr_log_file_test_" + std::to_string(::GetCurrentProcessId());
    ASSERT_TRUE(::CreateDirectoryA(dir_.c_str(), nullptr));
    path_ = dir_ + "\\vyr_log.txt";
  }
  void TearDown() override {
    for (const char* name : {"\\vyr_log.txt", "\\vyr_log.txt.1", "\\moved.txt"})
      ::DeleteFileA((dir_ + name).c_str());
    ::RemoveDirectoryA((dir_ + "\\sub").c_str());
    ::RemoveDirectoryA(dir_.c_str());
  }
  std::string dir_;
  std::string path_;
};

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

TEST_F(WinLogFileTest, AppendsWholeLinesAndTellsItsSize) {
  WriteAll(path_, "old\r\n");
  LogFileHandle file;
  ASSERT_EQ(file.Open(path_), LogFileHandle::OpenResult::kOpened);
  int64_t size = 0;
  ASSERT_TRUE(file.Size(&size));
  EXPECT_EQ(size, 5);
  EXPECT_EQ(file.AppendWhole("one\r\n"), LogFileHandle::WriteResult::kWritten);
  EXPECT_EQ(file.AppendWhole("two\r\n"), LogFileHandle::WriteResult::kWritten);
  ASSERT_TRUE(file.Size(&size));
  EXPECT_EQ(size, 15);
  // Shared: an administrator may read it while it is open.
  EXPECT_EQ(ReadAll(path_), "old\r\none\r\ntwo\r\n");
  file.Close();
  EXPECT_FALSE(file.IsOpen());
}

TEST_F(WinLogFileTest, MovedOrDeletedLogIsNoLongerNamedByItsPath) {
  LogFileHandle file;
  ASSERT_EQ(file.Open(path_), LogFileHandle::OpenResult::kOpened);
  EXPECT_TRUE(file.IsNamedBy(path_));
  ASSERT_TRUE(::MoveFileA(path_.c_str(), (dir_ + "\\moved.txt").c_str()));
  EXPECT_FALSE(file.IsNamedBy(path_));
  WriteAll(path_, "another file\r\n");
  EXPECT_FALSE(file.IsNamedBy(path_));
  file.Close();
  ASSERT_EQ(file.Open(path_), LogFileHandle::OpenResult::kOpened);
  EXPECT_TRUE(file.IsNamedBy(path_));
}

TEST_F(WinLogFileTest, WhatIsNoFileIsRefusedAndAMissingFolderIsTriedLater) {
  LogFileHandle file;
  ASSERT_TRUE(::CreateDirectoryA((dir_ + "\\sub").c_str(), nullptr));
  EXPECT_EQ(file.Open(dir_ + "\\sub"), LogFileHandle::OpenResult::kNotRegular);
  EXPECT_EQ(file.Open("NUL"), LogFileHandle::OpenResult::kNotRegular);
  EXPECT_EQ(file.Open(dir_ + "\\missing\\vyr_log.txt"), LogFileHandle::OpenResult::kUnavailable);
  EXPECT_EQ(file.Open(""), LogFileHandle::OpenResult::kUnavailable);
  EXPECT_FALSE(file.IsOpen());
}

TEST_F(WinLogFileTest, RenameReplacesTheOlderCopyAndDeleteSaysWhetherItDid) {
  WriteAll(path_, "current\r\n");
  WriteAll(path_ + ".1", "older\r\n");
  EXPECT_TRUE(RenameFileAt(path_, path_ + ".1"));
  EXPECT_EQ(ReadAll(path_ + ".1"), "current\r\n");
  EXPECT_FALSE(RenameFileAt(path_, path_ + ".1"));
  EXPECT_TRUE(DeleteFileAt(path_ + ".1"));
  EXPECT_FALSE(DeleteFileAt(path_ + ".1"));
}

}  // namespace
}  // namespace vyr
