// The dial-up module on Windows: the tool's path and command line, the
// launch against a stand-in for rasdial.exe, and the dial-up API's answer.
#include "platform/dialup.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/win/remote_access.h"
#include "service/monitoring/win/test_helpers.h"
#include "tests/support/test_support.h"
#include "tests/support/win/rasdial_stand_in.h"

namespace vyr {
namespace {

using Lines = std::vector<std::string>;

std::string StubFolder() { return test::RasdialStandIn::StandInFolder(); }

TEST(RasdialCommandLineTest, TheNameIsOneQuotedArgument) {
  struct Case {
    const char* name;
    const char* line;
  };
  const Case cases[] = {
      {"Provider", "\"C:\\W\\rasdial.exe\" \"Provider\""},
      {"My ISP line", "\"C:\\W\\rasdial.exe\" \"My ISP line\""},
      {"x & y | %PATH% ^", "\"C:\\W\\rasdial.exe\" \"x & y | %PATH% ^\""},
      {"a\\b\\\\", "\"C:\\W\\rasdial.exe\" \"a\\b\\\\\\\\\""},
      {"My \"fast\" line", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RasdialCommandLine("C:\\W\\rasdial.exe", c.name), c.line) << c.name;
}

// A folder that a user may write to, first on the search path and as the
// current folder, holding a rasdial.exe of the user's own: the launch still
// takes the system folder's tool, and so starts nothing where the system has
// none (Wine).
TEST(RasdialPathTest, TheSystemFoldersToolWhateverThePathSays) {
  const std::string system_tool = test::RasdialStandIn::SystemFolder() + "\\rasdial.exe";
  test::TempDir dir;
  test::ScopedEnv record("VYR_RASDIAL_RECORD", dir / "calls");
  test::ScopedEnv path("PATH", StubFolder() + ";.;" + test::RasdialStandIn::SystemFolder());
  ASSERT_TRUE(SetCurrentDirectoryA(StubFolder().c_str()));
  EXPECT_EQ(RasdialPath(), system_tool);
  if (GetFileAttributesA(system_tool.c_str()) == INVALID_FILE_ATTRIBUTES) {
    EXPECT_EQ(LaunchDialUp("Provider"), DialUpLaunch::kNotStarted);
    EXPECT_FALSE(test::ReadWholeFile(dir / "calls").has_value());
  }
  ASSERT_TRUE(SetCurrentDirectoryA(wintest::ProgramFolder().c_str()));

  // The tests' own setting, and only it, names another.
  SetRasdialForTesting("C:\\T\\rasdial.exe");
  EXPECT_EQ(RasdialPath(), "C:\\T\\rasdial.exe");
  SetRasdialForTesting("");
  EXPECT_EQ(RasdialPath(), system_tool);
}

class LaunchDialUpWinTest : public ::testing::Test {
 protected:
  test::RasdialStandIn stand_in_;
};

// The stand-in is named through the tests' setting; each launch records one call, so the
// calls in order show what each launch passed, and that a refused name
// started nothing.
TEST_F(LaunchDialUpWinTest, LaunchesTheToolWithTheNameAsOneArgument) {
  ASSERT_EQ(LaunchDialUp("My ISP line"), DialUpLaunch::kStarted);
  EXPECT_EQ(stand_in_.AwaitCalls(1), (Lines{"My ISP line|"}));

  EXPECT_EQ(LaunchDialUp("Evil\" \"second"), DialUpLaunch::kNameRefused);

  ASSERT_EQ(LaunchDialUp("x & y | %PATH% ^ \\dir\\"), DialUpLaunch::kStarted);
  EXPECT_EQ(stand_in_.AwaitCalls(2), (Lines{"My ISP line|", "x & y | %PATH% ^ \\dir\\|"}));
}

TEST_F(LaunchDialUpWinTest, NotStartedWhenTheToolIsNowhere) {
  if (!stand_in_.Hide()) GTEST_SKIP() << "this system has its own rasdial.exe";
  EXPECT_EQ(LaunchDialUp("Provider"), DialUpLaunch::kNotStarted);
}

// The system's own dial-up API answers (Wine's lists no connections).
TEST(RasEntryStateTest, TheSystemAnswers) {
  EXPECT_NE(RasEntryState("Office"), DialUpState::kUp);
  EXPECT_NE(DialUpEntryState("Office"), DialUpState::kUp);
}

}  // namespace
}  // namespace vyr
