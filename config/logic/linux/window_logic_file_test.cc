// The window logic's tests that hold on Linux only: the settings file's
// problem lines, which the registry of the Windows face cannot hold.
#include <gtest/gtest.h>

#include "config/logic/window_logic_fixture.h"

namespace vyr::window {
namespace {

// The file's problem lines and values of another kind: one message, after
// the window appeared.
TEST_F(WindowLogicTest, ProblemsOfTheFileAreShownOnceAfterTheWindowAppeared) {
  WriteSettings("check_ok_period_s = \"600\"\nthis is not a line\n");
  Open();
  EXPECT_TRUE(view_->messages.empty());
  view_->RunPosts();
  ASSERT_EQ(view_->messages.size(), 1u);
  EXPECT_EQ(view_->messages[0].caption, kApplicationTitle);
  EXPECT_NE(view_->messages[0].text.find(settings_ + ":2:"), std::string::npos);
  EXPECT_NE(view_->messages[0].text.find("check_ok_period_s"), std::string::npos);
  view_->RunPosts();
  EXPECT_EQ(view_->messages.size(), 1u);
}

}  // namespace
}  // namespace vyr::window
