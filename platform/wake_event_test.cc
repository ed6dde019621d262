/*
 * Checks that a WakeEvent stays set through repeated signals and reads until one Clear, and that
 * Wait reports a timeout but also ends on another thread's signal.
 */
#include "platform/wake_event.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/tick.h"

namespace vyr {
namespace {

TEST(WakeEventTest, SignalStaysUntilCleared) {
  WakeEvent wake;
  ASSERT_TRUE(wake.valid());
  EXPECT_FALSE(wake.Signalled());
  wake.Signal();
  wake.Signal();
  EXPECT_TRUE(wake.Signalled());
  EXPECT_TRUE(wake.Signalled());
  wake.Clear();
  EXPECT_FALSE(wake.Signalled());
}

TEST(WakeEventTest, WaitEndsOnASignalFromAnotherThreadAndTimesOutWithout) {
  WakeEvent wake;
  const uint64_t start = MonotonicMs();
  EXPECT_FALSE(wake.Wait(30));
  // The system's tick may move in steps of up to 16 ms.
  EXPECT_GE(MonotonicMs() - start, 30u - 16u);
  std::thread other([&] { wake.Signal(); });
  // With no time limit, a lost signal would hang the test here.
  EXPECT_TRUE(wake.Wait(-1));
  other.join();
  EXPECT_TRUE(wake.Signalled());
}

}  // namespace
}  // namespace vyr
