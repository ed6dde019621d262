#include "platform/thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/tick.h"

namespace vyr {
namespace {

// The due time is read on the tick, which moves in steps of the system
// timer (16 ms on Windows): a wait may end up to one step early by a finer
// clock.
constexpr int kTickStepMs = 16;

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

// Runs one wait at a time on its own thread, as the test asks, and reports
// how it ended.
class WaitingThread : public Thread {
 public:
  enum Kind { kEvent, kSeconds };
  struct Result {
    bool returned = false;
    bool not_terminated = false;
    std::chrono::steady_clock::duration took{};
  };

  void Ask(Kind kind, uint64_t value) {
    std::lock_guard lock(m_);
    kind_ = kind;
    value_ = value;
    asked_ = true;
    result_ = {};
    cv_.notify_all();
  }
  // Waits up to `timeout` for the asked wait to end.
  Result Take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, timeout, [&] { return result_.returned; });
    return result_;
  }
  using Thread::Wake;

 protected:
  void Execute() override {
    while (!Terminated()) {
      std::unique_lock lock(m_);
      if (!cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return asked_; })) continue;
      asked_ = false;
      const Kind kind = kind_;
      const uint64_t value = value_;
      lock.unlock();
      const auto start = std::chrono::steady_clock::now();
      const bool r = kind == kEvent ? WaitEvent(value) : WaitSeconds(static_cast<uint32_t>(value));
      lock.lock();
      result_ = {true, r, std::chrono::steady_clock::now() - start};
      cv_.notify_all();
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool asked_ = false;
  Kind kind_ = kEvent;
  uint64_t value_ = 0;
  Result result_;
};

TEST(Thread, WaitEventEndsAtItsDueTimeOrAtAWake) {
  using std::chrono::milliseconds;
  WaitingThread t;
  ASSERT_TRUE(t.Start());

  t.Ask(WaitingThread::kEvent, MonotonicMs() + 150);
  auto r = t.Take(milliseconds(5000));
  ASSERT_TRUE(r.returned);
  EXPECT_TRUE(r.not_terminated);
  EXPECT_GE(r.took, milliseconds(140 - kTickStepMs));

  // A due time already past, and one that never comes, woken.
  t.Ask(WaitingThread::kEvent, 0);
  EXPECT_TRUE(t.Take(milliseconds(5000)).not_terminated);
  t.Ask(WaitingThread::kEvent, UINT64_MAX);
  EXPECT_FALSE(t.Take(milliseconds(100)).returned);
  t.Wake();
  r = t.Take(milliseconds(5000));
  ASSERT_TRUE(r.returned);
  EXPECT_TRUE(r.not_terminated);

  // A wake raised while the thread was busy is not lost: the next wait takes
  // it at once, and only that one.
  t.Wake();
  t.Ask(WaitingThread::kEvent, UINT64_MAX);
  EXPECT_TRUE(t.Take(milliseconds(5000)).not_terminated);
  t.Ask(WaitingThread::kEvent, UINT64_MAX);
  EXPECT_FALSE(t.Take(milliseconds(100)).returned);

  t.Terminate();
  r = t.Take(milliseconds(5000));
  ASSERT_TRUE(r.returned);
  EXPECT_FALSE(r.not_terminated);
  ASSERT_TRUE(t.WaitFor(2000));
}

TEST(Thread, WaitSecondsIgnoresWakesAndEndsAtOnceOnTerminate) {
  using std::chrono::milliseconds;
  WaitingThread t;
  ASSERT_TRUE(t.Start());
  t.Ask(WaitingThread::kSeconds, 1);
  t.Wake();
  auto r = t.Take(milliseconds(5000));
  ASSERT_TRUE(r.returned);
  EXPECT_TRUE(r.not_terminated);
  EXPECT_GE(r.took, milliseconds(990));

  t.Ask(WaitingThread::kSeconds, 3600);
  EXPECT_FALSE(t.Take(milliseconds(100)).returned);
  const auto stop = std::chrono::steady_clock::now();
  t.Terminate();
  r = t.Take(milliseconds(5000));
  ASSERT_TRUE(r.returned);
  EXPECT_FALSE(r.not_terminated);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, milliseconds(1000));
  ASSERT_TRUE(t.WaitFor(2000));
}

TEST(Thread, NeverStartedCountsAsEnded) {
  LoopThread t;
  EXPECT_TRUE(t.WaitFor(0));
}

TEST(Tick, ScheduleIsDueAfterItsIntervalAcrossTheWrap) {
  Schedule s;
  EXPECT_TRUE(s.Due(12345)) << "never set";
  EXPECT_EQ(s.RemainingMs(12345), 0u);
  s.Next(0xFFFFFF00u, 1000);
  EXPECT_FALSE(s.Due(0xFFFFFF00u));
  EXPECT_EQ(s.RemainingMs(0xFFFFFF00u), 1000u);
  EXPECT_FALSE(s.Due(0x000002E7u));  // 999 ms later, past the wrap
  EXPECT_EQ(s.RemainingMs(0x000002E7u), 1u);
  EXPECT_TRUE(s.Due(0x000002E8u));  // 1000 ms later
  s.Next(50, 0);
  EXPECT_TRUE(s.Due(50)) << "an interval of 0 is always due";
  s.Next(50, -5);
  EXPECT_TRUE(s.Due(50)) << "a negative interval is always due";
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
