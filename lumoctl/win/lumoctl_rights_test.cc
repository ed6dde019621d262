// vyr_lumoctl.exe run without an administrator's rights, as a user's or a
// non-elevated command prompt runs it: the board's commands refuse at once
// and say how to run them; reading the status and the help need no rights.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/test_support.h"
#include "tests/support/timing_slack.h"
#include "tests/support/win/without_administrator.h"

namespace {

using std::chrono::milliseconds;

using vyr::test::WindowsPath;

// The tool's command line with `args`, built in place (GCC 12 sees a false
// overlap in a chain of concatenations).
std::string Command(const char* args) {
  std::string line = "\"";
  line += WindowsPath(VYR_BIN_DIR "/vyr_lumoctl.exe");
  line += "\" ";
  line += args;
  return line;
}

constexpr char kRefusal[] = "Run as administrator";

TEST(LumoctlRightsTest, BoardCommandsRefuseWithoutAnAdministratorsRights) {
  // A port that does not exist: were a command not refused, it would fail
  // on the port, never touch a board.
  for (const char* args : {"find", "find --save", "show --port COM99",
                           "set --port COM99 period=120", "send --port COM99 --yes timer-stop"}) {
    SCOPED_TRACE(args);
    const vyr::test::RestrictedRun run =
        vyr::test::RunWithoutAdministrator(Command(args), milliseconds(vyr::test::SlackMs(30000)));
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.status, 1u) << run.output;
    EXPECT_NE(run.output.find(kRefusal), std::string::npos) << run.output;
  }
  for (const char* args : {"--help", "status"}) {
    SCOPED_TRACE(args);
    const vyr::test::RestrictedRun run =
        vyr::test::RunWithoutAdministrator(Command(args), milliseconds(vyr::test::SlackMs(30000)));
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.output.find(kRefusal), std::string::npos) << run.output;
  }
}

}  // namespace
