/*
 * Checks TComPort against a pseudo-terminal: the test plays the device on the master side while
 * the port under test has the slave side open. The fixture opens the line at 9600 baud before each
 * of its tests; the plain tests that need a line create their own. Results are judged by the
 * bytes, by the return codes (0 for silence, -1 for a port that is not open, -2 for a line that
 * hung up) and by elapsed time, with limits set loosely around the time-outs.
 */
#include "device_link/com_port.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/tick.h"
#include "tests/support/linux/processes.h"

namespace vyr {
namespace {

using test::B;
using test::Bytes;
using test::PtyPair;

class ComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok()) << "no pty available";
    ASSERT_TRUE(port_.OpenDevice(9600, pty_.slave_path()));
  }

  // Folds 0 and the negative codes into an empty result, so a test that must tell silence from
  // failure calls Read itself. `count` must not exceed the 256 bytes of the buffer.
  Bytes ReadOnce(int32_t count = 128, uint64_t* took_ms = nullptr) {
    uint8_t buf[256];
    const uint64_t start = MonotonicMs();
    const int32_t n = port_.Read(buf, count);
    if (took_ms != nullptr) *took_ms = MonotonicMs() - start;
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  }

  // Members are destroyed in reverse order, so the port closes while the master side still exists.
  PtyPair pty_;
  TComPort port_;
};

// CPU time of the calling thread alone, in milliseconds. Time asleep does not count, which is what
// separates a waiting read from a spinning one.
double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

TEST_F(ComPortTest, SilentReadReturnsNothingAfterTotalTimeout) {
  uint8_t buf[128];
  const uint64_t start = MonotonicMs();
  EXPECT_EQ(port_.Read(buf, 128), 0);
  const uint64_t took = MonotonicMs() - start;
  // A silent read of 128 bytes waits 740 ms; the limits allow 90 ms below that and 460 ms above.
  EXPECT_GE(took, 650u);
  EXPECT_LE(took, 1200u);
}

TEST_F(ComPortTest, StopEndsTheWaitForInputAndARead) {
  WakeEvent stop;
  ASSERT_TRUE(stop.valid());
  std::atomic<bool> waited{false};
  std::thread waiter([&] { waited = !port_.WaitForInput(stop); });
  // The signal may come before or after the waiter enters its wait; both orders pass because the
  // event stays set until Clear.
  stop.Signal();
  waiter.join();
  EXPECT_TRUE(waited) << "the wait reported input";
  uint8_t buf[128];
  const uint64_t start = MonotonicMs();
  EXPECT_EQ(port_.ReadStoppable(buf, 128, &stop), 0);
  EXPECT_LT(MonotonicMs() - start, 300u) << "a set stop must not wait out the 740 ms";

  stop.Clear();
  ASSERT_TRUE(pty_.Send(B("Z")));
  EXPECT_TRUE(port_.WaitForInput(stop));
  // The wait only reports the byte and leaves it queued, so the read still gets it.
  EXPECT_EQ(port_.ReadStoppable(buf, 128, &stop), 1);
}

TEST_F(ComPortTest, OneBurstComesBackWhole) {
  const Bytes reply = B("VYR Lumo 1.0.1");
  ASSERT_TRUE(pty_.Send(reply));
  uint64_t took = 0;
  EXPECT_EQ(ReadOnce(128, &took), reply);
  // The read ends on the gap after the burst, not on the total time-out.
  EXPECT_LT(took, 500u);
}

TEST_F(ComPortTest, GapLongerThanIntervalSplitsTheBurst) {
  std::thread board([this] {
    pty_.Send(B("abc"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the gap under test
    pty_.Send(B("def"));
  });
  // The first read must end inside the 150 ms gap, and the second then catches the rest within its
  // own 740 ms. These are EXPECTs because returning before join() would destroy a joinable thread,
  // which calls std::terminate.
  EXPECT_EQ(ReadOnce(), B("abc"));
  EXPECT_EQ(ReadOnce(), B("def"));
  board.join();
}

TEST_F(ComPortTest, ReadStopsAtCount) {
  ASSERT_TRUE(pty_.Send(B("0123456789")));
  // The six bytes past the count stay queued for the next read.
  EXPECT_EQ(ReadOnce(4), B("0123"));
  EXPECT_EQ(ReadOnce(128), B("456789"));
}

TEST_F(ComPortTest, LineIsRaw) {
  // No translation either way: CR, NL, XON/XOFF, ^C and DEL pass unchanged.
  const Bytes bytes = {'\r', '\n', 0x11, 0x13, 0x03, 0x7F, 0x00, 0xFF};
  ASSERT_TRUE(pty_.Send(bytes));
  EXPECT_EQ(ReadOnce(), bytes);
  ASSERT_EQ(port_.Write(bytes.data(), static_cast<int32_t>(bytes.size())), 8);
  EXPECT_EQ(pty_.Receive(bytes.size(), 1000), bytes);
  // Nothing was echoed back.
  EXPECT_EQ(ReadOnce(16), Bytes{});
}

TEST_F(ComPortTest, OpenDiscardsBytesQueuedBefore) {
  ASSERT_TRUE(pty_.Send(B("stale")));
  ASSERT_TRUE(port_.OpenDevice(9600, pty_.slave_path()));  // reopening closes first
  EXPECT_EQ(ReadOnce(16), Bytes{});
}

TEST_F(ComPortTest, SecondOpenerFails) {
  TComPort second;
  // The fixture's port holds the line, and the failed open must leave `second` closed, hence -1
  // from its Read.
  EXPECT_FALSE(second.OpenDevice(9600, pty_.slave_path()));
  uint8_t b = 0;
  EXPECT_EQ(second.Read(&b, 1), -1);
  port_.Close();
  EXPECT_TRUE(second.OpenDevice(9600, pty_.slave_path()));
}

TEST_F(ComPortTest, ClosedObjectReportsMinusOne) {
  port_.Close();
  port_.Close();  // a second close does nothing
  uint8_t b = 'x';
  EXPECT_EQ(port_.Read(&b, 1), -1);
  EXPECT_EQ(port_.Write(&b, 1), -1);
  EXPECT_FALSE(port_.IsOpen());
}

TEST_F(ComPortTest, HangUpGivesMinusTwoWithoutSpinning) {
  pty_.CloseMaster();
  uint8_t buf[16];
  const uint64_t start = MonotonicMs();
  const double cpu_start = ThreadCpuMs();
  // A 16-byte read times out after 180 ms, so five take about 900 ms; the lower limit of 700
  // leaves a margin.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(port_.Read(buf, 16), -2);
  const uint64_t wall = MonotonicMs() - start;
  const double cpu = ThreadCpuMs() - cpu_start;
  // Each read waits out its 180 ms time-out instead of returning at once.
  EXPECT_GE(wall, 700u);
  // A loop over the hung-up line would burn nearly all of the wall time as CPU time of this
  // thread.
  EXPECT_LT(cpu, 100.0);
  EXPECT_EQ(port_.Write(buf, 4), -2);
}

// A device that went away (the line hung up) shows as lost as soon as a read
// meets it, though that read still waits out its time-out, or when a write
// fails on it; opening a port again starts afresh.
TEST_F(ComPortTest, HangUpMarksTheLineLostUntilOpenedAgain) {
  // Both passes use the same port object, so the second one also proves that OpenDevice clears the
  // loss left by the first.
  for (const bool by_read : {true, false}) {
    SCOPED_TRACE(by_read ? "met by a read" : "met by a write");
    PtyPair gone;
    ASSERT_TRUE(gone.ok());
    ASSERT_TRUE(port_.OpenDevice(9600, gone.slave_path()));
    EXPECT_FALSE(port_.LineLost());
    gone.CloseMaster();
    if (by_read) {
      // The read runs on its own thread so that the flag can be seen while the read is still
      // waiting.
      std::thread reader([&] {
        uint8_t buf[128];
        port_.Read(buf, 128);
      });
      EXPECT_TRUE(test::WaitUntil([&] { return port_.LineLost(); }, test::milliseconds(300)))
          << "not before the read's 740 ms time-out";
      reader.join();
    } else {
      const uint8_t frame[4] = {'V', 'Y', 'R', 0x05};
      EXPECT_EQ(port_.Write(frame, 4), -2);
      EXPECT_TRUE(port_.LineLost());
    }
  }
  ASSERT_TRUE(port_.OpenDevice(9600, pty_.slave_path()));
  EXPECT_FALSE(port_.LineLost());
  ASSERT_TRUE(pty_.Send(B("Z")));
  EXPECT_EQ(ReadOnce(), B("Z"));
}

TEST_F(ComPortTest, WriteIsNotHeldBackByARead) {
  std::atomic<uint64_t> read_ended{0};
  std::thread reader([&] {
    uint8_t buf[128];
    port_.Read(buf, 128);
    read_ended = MonotonicMs();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the read start
  const Bytes frame = {'V', 'Y', 'R', 0x05};
  // The write starts about 100 ms into the read, which leaves roughly 640 ms in which a blocked
  // write would show.
  const uint64_t start = MonotonicMs();
  EXPECT_EQ(port_.Write(frame.data(), 4), 4);
  // A write held behind the read would wait out the rest of its 740 ms.
  EXPECT_LT(MonotonicMs() - start, 300u);
  EXPECT_EQ(pty_.Receive(4, 1000), frame);
  const uint64_t arrived = MonotonicMs();
  reader.join();
  EXPECT_LT(arrived, read_ended.load()) << "the frame waited for the read";
}

TEST(ComPort, OpenFailsOnWhatIsNoSerialPort) {
  test::TempDir dir;
  const std::pair<std::string, bool> cases[] = {
      {dir / "missing", false},
      {"/dev/null", false},
      {dir.path(), false},
      {"vyr_no_such_port", true}};  // a port name: a device of /dev
  for (const auto& [what, by_name] : cases) {
    TComPort port;
    EXPECT_FALSE(by_name ? port.Open(9600, what) : port.OpenDevice(9600, what)) << what;
    uint8_t b = 0;
    EXPECT_EQ(port.Read(&b, 1), -1) << what;
    EXPECT_EQ(port.Write(&b, 1), -1) << what;
  }
}

// The configuration tools show these texts: they must tell a port that is
// missing from one that another program holds.
TEST(ComPort, OpenSaysWhyItFailed) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  test::TempDir dir;
  ASSERT_EQ(symlink(pty.slave_path().c_str(), (dir / "COM3").c_str()), 0);
  test::ScopedEnv ports("VYR_LUMO_PORTS", dir.path());
  TComPort holder;
  std::string error = "stale";
  // Stays open through the table below, which is what makes COM3 busy there.
  ASSERT_TRUE(holder.Open(9600, "COM3", &error));
  EXPECT_EQ(error, "stale") << "success leaves the text alone";

  struct Case {
    std::string port;  // a port name, or with by_name false a device's path
    bool by_name;
    int32_t baud;
    std::string error;
    PortOpenError kind;
  };
  // The last row asks for the held COM3 at an unsupported rate: the baud error has to win over the
  // busy one.
  const Case cases[] = {
      {"COM3", true, 9600, "port COM3 is busy (held by another program)", PortOpenError::kBusy},
      {"COM4", true, 9600, "port COM4 does not exist", PortOpenError::kMissing},
      {dir / "missing", false, 9600, "port " + (dir / "missing") + " does not exist",
       PortOpenError::kMissing},
      {"/dev/null", false, 9600, "port /dev/null is not a serial port", PortOpenError::kOther},
      {dir.path(), false, 9600, "port " + dir.path() + " is not a serial port",
       PortOpenError::kOther},
      {"COM3", true, 12345, "baud rate 12345 is not supported", PortOpenError::kOther},
  };
  for (const Case& c : cases) {
    TComPort port;
    // `error` carries the previous row's text into this one, so each failure has to overwrite it,
    // while `kind` starts afresh.
    PortOpenError kind = PortOpenError::kNone;
    EXPECT_FALSE(c.by_name ? port.Open(c.baud, c.port, &error, &kind)
                           : port.OpenDevice(c.baud, c.port, &error, &kind))
        << c.port;
    EXPECT_EQ(error, c.error) << c.port;
    EXPECT_EQ(kind, c.kind) << c.port;
    EXPECT_FALSE(port.IsOpen());
  }
}

TEST(ComPort, OpenRefusesAnUnknownBaud) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  TComPort port;
  // The path is good and free, so the rate alone can cause the failure.
  EXPECT_FALSE(port.OpenDevice(12345, pty.slave_path()));
}

TEST(ComPort, PortNameOpensTheAliasTarget) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  test::TempDir dir;
  const std::string alias = dir / "COM7";
  ASSERT_EQ(symlink(pty.slave_path().c_str(), alias.c_str()), 0);
  test::ScopedEnv ports("VYR_LUMO_PORTS", dir.path());
  {
    TComPort port;
    ASSERT_TRUE(port.Open(9600, "COM7"));
    const Bytes frame = {'V', 'Y', 'R', 0x01};
    EXPECT_EQ(port.Write(frame.data(), 4), 4);
    EXPECT_EQ(pty.Receive(4, 1000), frame);
  }
}

TEST(ComPort, DestructorReleasesThePort) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  {
    TComPort first;
    ASSERT_TRUE(first.OpenDevice(9600, pty.slave_path()));
  }
  // With `first` still holding the line this open would fail, as in SecondOpenerFails.
  TComPort second;
  EXPECT_TRUE(second.OpenDevice(9600, pty.slave_path()));
}

}  // namespace
}  // namespace vyr
