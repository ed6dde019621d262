/*
 * Checks that a WakeFd stays signalled through repeated signals and reads until one Clear, and
 * that a signal sent on another thread is still visible after its join.
 */
#include "platform/wake_fd.h"

#include <gtest/gtest.h>

#include <thread>

namespace vyr {
namespace {

TEST(WakeFdTest, SignalStaysUntilCleared) {
  WakeFd wake;
  ASSERT_TRUE(wake.valid());
  EXPECT_FALSE(wake.Signalled());
  wake.Signal();
  wake.Signal();
  EXPECT_TRUE(wake.Signalled());
  EXPECT_TRUE(wake.Signalled());
  wake.Clear();
  EXPECT_FALSE(wake.Signalled());
}

TEST(WakeFdTest, SignalFromAnotherThreadIsSeen) {
  WakeFd wake;
  std::thread other([&] { wake.Signal(); });
  other.join();
  EXPECT_TRUE(wake.Signalled());
}

}  // namespace
}  // namespace vyr
