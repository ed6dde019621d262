// The dial-up decision on Windows over the platform's launch of a stand-in
// for rasdial.exe.
#include "service/monitoring/dial.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "service/monitoring/win/test_helpers.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

using test::ReadWholeFile;
using test::WaitUntil;
using Lines = std::vector<std::string>;

std::string StubFolder() { return wintest::ProgramFolder() + "\\rasdial-stub"; }

std::string SystemFolder() {
  char folder[MAX_PATH];
  const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
  return std::string(folder, length);
}

DialUpState NothingConnected(const std::string&) { return DialUpState::kDown; }

class DialWinTest : public ::testing::Test {
 protected:
  DialWinTest()
      : record_(dir_ / "calls"),
        record_variable_("VYR_RASDIAL_RECORD", record_),
        path_("PATH", StubFolder() + ";" + SystemFolder()) {}

  LogSink Log() {
    return [this](const std::string& line) { lines_.push_back(line); };
  }
  // The stub's calls so far, one line each (every argument ended by '|'),
  // once there are `count` of them.
  Lines AwaitCalls(size_t count) {
    Lines calls;
    EXPECT_TRUE(WaitUntil(
        [&] {
          calls.clear();
          const std::string text = ReadWholeFile(record_).value_or("");
          for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
               start = end + 1)
            calls.push_back(text.substr(start, end - start));
          return calls.size() >= count;
        },
        wintest::kChildWait))
        << "the dial-up tool was started " << calls.size() << " times, not " << count;
    return calls;
  }

  test::TempDir dir_;
  std::string record_;
  test::ScopedEnv record_variable_;
  test::ScopedEnv path_;
  Lines lines_;
};

// A launch records one call, so the calls in order show that neither an
// entry that is up nor a refused name started anything.
TEST_F(DialWinTest, AnEntryTheDialUpApiListsAsConnectedIsNotDialled) {
  Lines asked;
  auto office_is_up = [&asked](const std::string& name) {
    asked.push_back(name);
    return name == "Office" ? DialUpState::kUp : DialUpState::kDown;
  };
  EXPECT_TRUE(DialConnection("Office", Log(), office_is_up));
  EXPECT_TRUE(DialConnection("Home", Log(), office_is_up));
  EXPECT_EQ(AwaitCalls(1), (Lines{"Home|"}));
  EXPECT_EQ(asked, (Lines{"Office", "Home"}));
  EXPECT_EQ(lines_, Lines{});
}

TEST_F(DialWinTest, ARefusedNameIsLoggedAndStartsNothing) {
  EXPECT_FALSE(DialConnection("Evil\" \"second", Log(), NothingConnected));
  EXPECT_EQ(lines_, Lines{"Connection name with a double quote refused: Evil\" \"second"});
  TParamRec settings;
  settings.connection_name = "My ISP line";
  ASSERT_TRUE(DialConnection(settings.connection_name, Log(), NothingConnected));
  EXPECT_EQ(AwaitCalls(1), (Lines{"My ISP line|"}));
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(DialWinTest, FalseWithoutALineWhenTheToolIsNowhere) {
  if (GetFileAttributesA((SystemFolder() + "\\rasdial.exe").c_str()) != INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "this system has its own rasdial.exe";
  test::ScopedEnv path("PATH", SystemFolder());
  EXPECT_FALSE(DialConnection("Provider", Log()));
  EXPECT_EQ(lines_, Lines{});
}

}  // namespace
}  // namespace vyr
