#include "device_link/receive_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device_link/com_port.h"
#include "platform/tick.h"
#include "tests/support/linux/processes.h"

namespace vyr {
namespace {

using test::B;
using test::Bytes;
using test::PtyPair;
using test::WaitUntil;

// Passes a real port through and counts the reads, so that a test can wait
// until the thread has taken a burst it is expected to drop.
class CountingPort : public BytePort {
 public:
  explicit CountingPort(BytePort& port) : port_(port) {}
  int32_t ReadStoppable(uint8_t* buffer, int32_t count, const WakeEvent* stop) override {
    const int32_t n = port_.ReadStoppable(buffer, count, stop);
    ++reads;
    if (n > 0) ++data_reads;
    return n;
  }
  int32_t Write(const uint8_t* buffer, int32_t count) override {
    return port_.Write(buffer, count);
  }
  bool WaitForInput(const WakeEvent& stop) override { return port_.WaitForInput(stop); }
  std::atomic<int> reads{0};
  std::atomic<int> data_reads{0};

 private:
  BytePort& port_;
};

Bytes SlotBytes(const ReplySlot& slot) {
  return Bytes(slot.reply_buffer, slot.reply_buffer + slot.reply_length);
}

class ReceiveThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok()) << "no pty available";
    ASSERT_TRUE(port_.OpenDevice(9600, pty_.slave_path()));
    ASSERT_TRUE(thread_.Start());
  }
  void TearDown() override {
    thread_.Terminate();
    ASSERT_TRUE(thread_.WaitFor(3000));
  }

  PtyPair pty_;
  TComPort port_;
  CountingPort counting_{port_};
  ReplySlot slot_;
  TComRcvThread thread_{counting_, slot_, kConfigReceivePauseMs};
};

TEST_F(ReceiveThreadTest, FreeSlotTakesTheBurst) {
  ASSERT_TRUE(pty_.Send(B("Z")));
  ASSERT_TRUE(WaitUntil([&] { return slot_.Ready(); }));
  EXPECT_EQ(slot_.reply_length, 1);
  EXPECT_EQ(slot_.reply_buffer[0], 'Z');
}

TEST_F(ReceiveThreadTest, FullSlotDropsTheNextBurstUntilReleased) {
  ASSERT_TRUE(pty_.Send(B("first")));
  ASSERT_TRUE(WaitUntil([&] { return slot_.Ready(); }));
  ASSERT_TRUE(pty_.Send(B("second")));
  ASSERT_TRUE(WaitUntil([&] { return counting_.data_reads >= 2; }));
  EXPECT_TRUE(slot_.Ready());
  EXPECT_EQ(SlotBytes(slot_), B("first"));

  slot_.Release();
  ASSERT_TRUE(pty_.Send(B("third")));
  ASSERT_TRUE(WaitUntil([&] { return slot_.Ready(); }));
  EXPECT_EQ(SlotBytes(slot_), B("third"));
}

TEST_F(ReceiveThreadTest, LongBurstDeliversItsFirst128Bytes) {
  Bytes burst(200);
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(pty_.Send(burst));
  ASSERT_TRUE(WaitUntil([&] { return slot_.Ready(); }));
  EXPECT_EQ(SlotBytes(slot_), Bytes(burst.begin(), burst.begin() + 128));
  // The tail came while the slot was full: it is gone, not delivered later.
  ASSERT_TRUE(WaitUntil([&] { return counting_.data_reads >= 2; }));
  slot_.Release();
  ASSERT_TRUE(pty_.Send(B("Z")));
  ASSERT_TRUE(WaitUntil([&] { return slot_.Ready(); }));
  EXPECT_EQ(SlotBytes(slot_), B("Z"));
}

// A silent port is not read at all: the thread blocks on it, and a stop
// ends that wait at once instead of after a pause and a read's time-out.
TEST(ReceiveThread, SilentPortIsNotReadAndTheStopEndsTheWaitAtOnce) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  TComPort port;
  ASSERT_TRUE(port.OpenDevice(9600, pty.slave_path()));
  CountingPort counting(port);
  ReplySlot slot;
  TComRcvThread thread(counting, slot, kServiceReceivePauseMs);
  ASSERT_TRUE(thread.Start());
  EXPECT_FALSE(WaitUntil([&] { return counting.reads > 0; }, std::chrono::milliseconds(1000)));
  const uint64_t start = MonotonicMs();
  thread.Terminate();
  ASSERT_TRUE(thread.WaitFor(3000));
  EXPECT_LT(MonotonicMs() - start, 300u);
  EXPECT_EQ(counting.reads, 0);
  EXPECT_FALSE(slot.Ready());
}

// A stop that comes while bytes stream in (the thread in its pause or its
// read) still ends the thread within one pause plus one read.
TEST(ReceiveThread, StopWhileReadingEndsWithinPausePlusRead) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  TComPort port;
  ASSERT_TRUE(port.OpenDevice(9600, pty.slave_path()));
  CountingPort counting(port);
  ReplySlot slot;
  TComRcvThread thread(counting, slot, kServiceReceivePauseMs);
  ASSERT_TRUE(thread.Start());
  std::atomic<bool> stop_feeding{false};
  std::thread feeder([&] {
    while (!stop_feeding) {
      pty.Send(B("x"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return counting.data_reads >= 1; }));
  const uint64_t start = MonotonicMs();
  thread.Terminate();
  const bool ended = thread.WaitFor(3000);
  const uint64_t took = MonotonicMs() - start;
  stop_feeding = true;
  feeder.join();
  ASSERT_TRUE(ended);
  EXPECT_LT(took, 50u + 740u + 300u);
}

// Bytes that come while the thread sleeps its pause after the first byte
// are read with it: a 65 ms gap, longer than the read's 50 ms, still gives
// one reply because it falls within the pause.
TEST(ReceiveThread, BytesArrivingDuringThePauseJoinTheBurst) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  TComPort port;
  ASSERT_TRUE(port.OpenDevice(9600, pty.slave_path()));
  ReplySlot slot;
  TComRcvThread thread(port, slot, kServiceReceivePauseMs);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(pty.Send(B("VYR ")));
  std::this_thread::sleep_for(std::chrono::milliseconds(65));
  ASSERT_TRUE(pty.Send(B("Lumo v2.3.1")));
  ASSERT_TRUE(WaitUntil([&] { return slot.Ready(); }));
  EXPECT_EQ(SlotBytes(slot), B("VYR Lumo v2.3.1"));
  thread.Terminate();
  ASSERT_TRUE(thread.WaitFor(3000));
}

TEST(ReceiveThread, FailedReadsLeaveTheSlotAlone) {
  TComPort closed;
  CountingPort counting(closed);
  ReplySlot slot;
  slot.reply_length = 3;
  TComRcvThread thread(counting, slot, 1);
  ASSERT_TRUE(thread.Start());
  EXPECT_TRUE(WaitUntil([&] { return counting.reads >= 5; }));
  thread.Terminate();
  ASSERT_TRUE(thread.WaitFor(3000));
  EXPECT_FALSE(slot.Ready());
  EXPECT_EQ(slot.reply_length, 3);
}

}  // namespace
}  // namespace vyr
