#include <gtest/gtest.h>

#include <chrono>

#include "platform/tick.h"
#include "service/service.h"

namespace vyr {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a supervisor refers to; built before it.
struct SupervisorParts {
  const DaemonTimings timings;
  Daemon daemon{timings};
  const TParamRec settings;
};

// The supervisor's wait, run on a thread of its own.
class WaitingSupervisor : private SupervisorParts, public TSupervisorThread {
 public:
  explicit WaitingSupervisor(uint32_t seconds)
      : TSupervisorThread(daemon, settings, {}, timings), seconds_(seconds) {}
  std::atomic<bool> waiting{false};

 protected:
  void Execute() override {
    waiting = true;
    WaitSeconds(seconds_);
  }

 private:
  uint32_t seconds_;
};

TEST(SupervisorWait, EndsPromptlyOnTerminate) {
  WaitingSupervisor t(600);
  ASSERT_TRUE(t.Start());
  while (!t.waiting) std::this_thread::yield();
  auto start = Clock::now();
  t.Terminate();
  ASSERT_TRUE(t.WaitFor(2000));
  EXPECT_LT(Clock::now() - start, milliseconds(250));
}

TEST(SupervisorWait, HoldsAcrossTheTickWrap) {
  // Put the 32-bit tick 400 ms before its wrap: a 1 s wait must neither end
  // at the wrap nor run on for 49 days.
  SetTickOffsetForTesting(0);
  const uint64_t base = MonotonicMs();
  SetTickOffsetForTesting(0x100000000ull - (base & 0xFFFFFFFFull) - 400);
  ASSERT_GT(GetTickCount(), 0xFFFFFE00u);
  WaitingSupervisor t(1);
  auto start = Clock::now();
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.WaitFor(5000)) << "the wait did not end after the wrap";
  auto took = Clock::now() - start;
  SetTickOffsetForTesting(0);
  EXPECT_GE(took, milliseconds(1000));
}

TEST(SupervisorWait, ZeroReturnsAtOnce) {
  WaitingSupervisor t(0);
  auto start = Clock::now();
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.WaitFor(2000));
  EXPECT_LT(Clock::now() - start, milliseconds(200));
}

}  // namespace
}  // namespace vyr
