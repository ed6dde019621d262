#include "platform/thread.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/tick.h"

namespace vyr {
namespace {

class LoopThread : public Thread {
 public:
  std::atomic<int> passes{0};

 protected:
  void Execute() override {
    while (!Terminated()) {
      ++passes;
      Sleep(10000);
    }
  }
};

TEST(Thread, SleepWakesOnTerminate) {
  LoopThread t;
  ASSERT_TRUE(t.Start());
  while (t.passes.load() == 0) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  t.Terminate();
  ASSERT_TRUE(t.WaitFor(2000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(t.Running());
}

TEST(Thread, WaitForTimesOutWhileRunning) {
  LoopThread t;
  ASSERT_TRUE(t.Start());
  EXPECT_FALSE(t.WaitFor(20));
  EXPECT_TRUE(t.Running());
  EXPECT_FALSE(t.Start());
  t.Terminate();
  EXPECT_TRUE(t.WaitFor(2000));
}

TEST(Thread, NeverStartedCountsAsEnded) {
  LoopThread t;
  EXPECT_TRUE(t.WaitFor(0));
}

TEST(Tick, ArithmeticHoldsAcrossWrap) {
  struct Case {
    uint32_t now, since, elapsed;
  } cases[] = {
      {100, 50, 50},
      {5, 0xFFFFFFFBu, 10},  // 5 ms before the wrap to 5 ms after
      {0, 0xFFFFFFFFu, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(TickElapsed(c.now, c.since), c.elapsed);
  EXPECT_TRUE(TickReached(5, 0xFFFFFFFBu));
  EXPECT_FALSE(TickReached(0xFFFFFFFBu, 5));
  EXPECT_TRUE(TickReached(7, 7));
}

TEST(Tick, OffsetPutsCounterAtWrap) {
  SetTickOffsetForTesting(0);
  uint64_t base = MonotonicMs();
  SetTickOffsetForTesting(0x100000000ull - (base & 0xFFFFFFFFull) - 100);
  uint32_t t = GetTickCount();
  EXPECT_GT(t, 0xFFFFFF00u);
  SetTickOffsetForTesting(0);
}

}  // namespace
}  // namespace vyr
