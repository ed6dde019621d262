// The dial-up decision over the platform's dial-up module, the same on both
// systems, with a stand-in for the system's dial-up tool first on the
// search path (tests/support/dial_up_stand_in.h).
#include "service/monitoring/dial.h"

#include <gtest/gtest.h>

#include "tests/support/dial_up_stand_in.h"

namespace vyr {
namespace {

using Lines = std::vector<std::string>;

class DialConnectionTest : public ::testing::Test {
 protected:
  LogSink Log() {
    return [this](const std::string& line) { lines_.push_back(line); };
  }

  test::DialUpStandIn stand_in_;
  Lines lines_;
};

// A launch records one call, so the calls in order show what each launch
// passed, and that an entry that is up started nothing.
TEST_F(DialConnectionTest, AnEntryThatIsUpIsNotDialled) {
  Lines asked;
  auto office_is_up = [&asked](const std::string& name) {
    asked.push_back(name);
    return name == "Office" ? DialUpState::kUp : DialUpState::kDown;
  };
  EXPECT_TRUE(DialConnection("Office", Log(), office_is_up));
  EXPECT_TRUE(DialConnection("Home", Log(), office_is_up));
  EXPECT_EQ(stand_in_.AwaitCalls(1), (Lines{"Home"}));
  EXPECT_EQ(asked, (Lines{"Office", "Home"}));
  // The system's own answer (on Linux none: there is no bus; Wine lists no
  // connections) leaves the entry to be dialled.
  TParamRec settings;
  settings.connection_name = "My ISP line";
  EXPECT_TRUE(DialConnection(settings, Log()));
  EXPECT_EQ(stand_in_.AwaitCalls(2), (Lines{"Home", "My ISP line"}));
  EXPECT_EQ(lines_, Lines{});
}

TEST_F(DialConnectionTest, FalseWithoutALineWhenTheToolCannotBeStarted) {
  if (!stand_in_.HideTool()) GTEST_SKIP() << "this system has its own dial-up tool";
  EXPECT_FALSE(DialConnection("Provider", Log()));
  EXPECT_EQ(lines_, Lines{});
}

}  // namespace
}  // namespace vyr
