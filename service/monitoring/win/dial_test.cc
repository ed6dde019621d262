// The dial-up decision where only Windows gets there: rasdial.exe's
// start-up code could not keep a name with a double quote one argument, so
// the platform refuses it, and the decision logs the refusal.
#include "service/monitoring/dial.h"

#include <gtest/gtest.h>

#include "tests/support/dial_up_stand_in.h"

namespace vyr {
namespace {

using Lines = std::vector<std::string>;

DialUpState NothingConnected(const std::string&) { return DialUpState::kDown; }

// A launch records one call, so the calls show that the refused name
// started nothing.
TEST(DialWinTest, ARefusedNameIsLoggedAndStartsNothing) {
  test::DialUpStandIn stand_in;
  Lines lines;
  const LogSink log = [&lines](const std::string& line) { lines.push_back(line); };
  EXPECT_FALSE(DialConnection("Evil\" \"second", log, NothingConnected));
  EXPECT_EQ(lines, Lines{"Connection name with a double quote refused: Evil\" \"second"});
  TParamRec settings;
  settings.connection_name = "My ISP line";
  ASSERT_TRUE(DialConnection(settings.connection_name, log, NothingConnected));
  EXPECT_EQ(stand_in.AwaitCalls(1), (Lines{"My ISP line"}));
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace vyr
