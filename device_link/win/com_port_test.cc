// The Windows serial port and port list against the simulated board, which
// tests/win/with_sim.sh wires up as a COM port (a dosdevices link to its pty
// and a SERIALCOMM value) and names in VYR_TEST_PORT.
#include "device_link/com_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "device_link/port_list.h"
#include "device_link/protocol.h"
#include "device_link/receive_thread.h"
#include "platform/tick.h"
#include "tests/support/test_support.h"
#include "tests/support/timing_slack.h"

namespace vyr {
namespace {

// GetTickCount and the waits move in steps of the system timer.
constexpr uint64_t kTickSlackMs = 32;

class SimulatedPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("VYR_TEST_PORT");
    if (port == nullptr || *port == '\0')
      GTEST_SKIP() << "no simulated board: run through tests/win/with_sim.sh";
    name_ = port;
  }

  // One exchange: writes the frame and reads one burst.
  std::string Exchange(TComPort& port, uint8_t code) {
    const uint8_t frame[4] = {'V', 'Y', 'R', code};
    EXPECT_EQ(port.Write(frame, 4), 4);
    uint8_t buffer[128];
    const int32_t n = port.Read(buffer, 128);
    return n > 0 ? std::string(buffer, buffer + n) : std::string();
  }

  std::string name_;
};

TEST_F(SimulatedPortTest, ThePortIsListedByItsExactName) {
  EXPECT_TRUE(PortIsListed(name_));
  std::string lower = name_;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  EXPECT_FALSE(PortIsListed(lower)) << "the comparison is case-sensitive";
  EXPECT_FALSE(PortIsListed("COM250"));
  const std::vector<std::string> ports = ListPorts();
  EXPECT_NE(std::find(ports.begin(), ports.end(), name_), ports.end());
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(), PortNameLess));
}

TEST_F(SimulatedPortTest, OpensAndTalksToTheBoard) {
  TComPort port;
  std::string error;
  ASSERT_TRUE(port.Open(9600, name_, &error)) << error;
  EXPECT_TRUE(port.IsOpen());
  const std::string identity = Exchange(port, CMD_IDENTIFY);
  EXPECT_EQ(identity.rfind("VYR Lumo ", 0), 0u) << identity;
  EXPECT_GE(identity.size(), 14u) << "one read returns the whole burst";
  EXPECT_EQ(Exchange(port, CMD_TIMER_INIT), "Z");
  EXPECT_EQ(Exchange(port, CMD_TIMER_STOP), "Z");
  port.Close();
  EXPECT_FALSE(port.IsOpen());
  uint8_t b = 0;
  EXPECT_EQ(port.Read(&b, 1), -1);
  EXPECT_EQ(port.Write(&b, 1), -1);
}

TEST_F(SimulatedPortTest, SilentReadReturnsNothingAfterItsTimeOut) {
  // Windows ends the read with 0 bytes; Wine reports the time-out as a
  // failure, which the port takes for what it is.
  TComPort port;
  ASSERT_TRUE(port.Open(9600, name_));
  uint8_t buffer[128];
  const uint64_t start = MonotonicMs();
  EXPECT_EQ(port.Read(buffer, 128), 0);
  const uint64_t took = MonotonicMs() - start;
  EXPECT_GE(took, 740u - kTickSlackMs);
  EXPECT_LE(took, test::SlackMs(2000));
}

TEST_F(SimulatedPortTest, AStopEndsAReadAtOnce) {
  TComPort port;
  ASSERT_TRUE(port.Open(9600, name_));
  WakeEvent stop;
  ASSERT_TRUE(stop.valid());
  std::atomic<int32_t> result{99};
  std::atomic<uint64_t> ended{0};
  std::thread reader([&] {
    uint8_t buffer[128];
    result = port.ReadStoppable(buffer, 128, &stop);
    ended = MonotonicMs();
  });
  const uint64_t asked = MonotonicMs();
  stop.Signal();
  reader.join();
  EXPECT_EQ(result, 0);
  EXPECT_LT(ended - asked, test::SlackMs(400)) << "the read waited out its time-out";
  // The port still works after a read was cut short.
  stop.Clear();
  const uint8_t frame[4] = {'V', 'Y', 'R', CMD_TIMER_STOP};
  ASSERT_EQ(port.Write(frame, 4), 4);
  uint8_t buffer[16];
  EXPECT_EQ(port.ReadStoppable(buffer, 16, &stop), 1);
  EXPECT_EQ(buffer[0], 'Z');
}

TEST_F(SimulatedPortTest, WaitForInputSleepsUntilTheBoardSendsAndTheBurstStaysWhole) {
  TComPort port;
  ASSERT_TRUE(port.Open(9600, name_));
  WakeEvent stop;
  ASSERT_TRUE(stop.valid());
  std::atomic<bool> waited{false};
  std::atomic<bool> woke{false};
  std::string burst;
  std::thread reader([&] {
    waited = port.WaitForInput(stop);
    woke = true;
    uint8_t buffer[128];
    const int32_t n = port.ReadStoppable(buffer, 128, &stop);
    if (n > 0) burst.assign(buffer, buffer + n);
  });
  // A silent line keeps the wait going past a whole read time-out.
  const uint64_t deadline = MonotonicMs() + 740 + 260;
  while (!woke && MonotonicMs() < deadline) stop.Wait(10);
  EXPECT_FALSE(woke) << "the wait ended on a silent line";
  const uint8_t frame[4] = {'V', 'Y', 'R', CMD_IDENTIFY};
  ASSERT_EQ(port.Write(frame, 4), 4);
  reader.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(burst.rfind("VYR Lumo ", 0), 0u)
      << "the byte that ended the wait is the burst's first: " << burst;
  // A stop ends the wait at once, with nothing taken off the line.
  std::atomic<uint64_t> ended{0};
  std::thread stopped([&] {
    waited = port.WaitForInput(stop);
    ended = MonotonicMs();
  });
  const uint64_t asked = MonotonicMs();
  stop.Signal();
  stopped.join();
  EXPECT_FALSE(waited);
  EXPECT_LT(ended - asked, 400u);
}

TEST_F(SimulatedPortTest, ReceiveThreadAndLinkIdentifyTheBoardAndStopAtOnce) {
  TComPort port;
  ASSERT_TRUE(port.Open(9600, name_));
  ReplySlot slot;
  TComRcvThread receiver(port, slot, kServiceReceivePauseMs);
  ASSERT_TRUE(receiver.Start());
  Link link(port, slot, kServiceLink);
  std::string reply;
  EXPECT_TRUE(link.IdentifyDevice(&reply)) << reply;
  EXPECT_TRUE(link.SendCommand(CMD_TIMER_INIT));
  EXPECT_TRUE(link.SendCommand(CMD_TIMER_RESET));
  EXPECT_TRUE(link.SendCommand(CMD_TIMER_STOP));
  // The thread sits in a read of the silent port; the stop ends it.
  const uint64_t asked = MonotonicMs();
  receiver.Terminate();
  ASSERT_TRUE(receiver.WaitFor(2000));
  EXPECT_LT(MonotonicMs() - asked, test::SlackMs(400));
}

// The simulated board's control and its event lines (with_sim.sh).
void TellBoard(const std::string& command) {
  std::ofstream out(std::getenv("VYR_TEST_SIM_CONTROL"), std::ios::app);
  out << command << "\n";
}

bool BoardSaid(const std::string& text, size_t times) {
  return test::WaitUntil(
      [&] {
        size_t seen = 0;
        for (const std::string& line : test::ReadLines(std::getenv("VYR_TEST_SIM_LOG")))
          if (line.find(text) != std::string::npos) ++seen;
        return seen >= times;
      },
      test::milliseconds(5000), test::milliseconds(20));
}

// The adapter unplugged under the open port: the line shows as lost, and a
// transaction on it fails at once rather than after its attempts (2.5 s);
// the port opened again by its name once the adapter is back talks to the
// board.
TEST_F(SimulatedPortTest, UnpluggedPortIsLostUntilOpenedAgain) {
  TComPort port;
  ASSERT_TRUE(port.Open(9600, name_));
  ReplySlot slot;
  TComRcvThread receiver(port, slot, kServiceReceivePauseMs);
  ASSERT_TRUE(receiver.Start());
  Link link(port, slot, kServiceLink);
  ASSERT_TRUE(link.SendCommand(CMD_TIMER_RESET));
  EXPECT_FALSE(port.LineLost());
  TellBoard("unplug");
  ASSERT_TRUE(BoardSaid("event unplug", 1));
  const uint64_t start = MonotonicMs();
  EXPECT_FALSE(link.SendCommand(CMD_TIMER_RESET));
  EXPECT_LT(MonotonicMs() - start, test::SlackMs(1000));
  EXPECT_TRUE(port.LineLost());
  receiver.Terminate();
  ASSERT_TRUE(receiver.WaitFor(2000));
  TellBoard("replug");
  ASSERT_TRUE(BoardSaid("event replug", 1));
  ASSERT_TRUE(port.Open(9600, name_));
  EXPECT_FALSE(port.LineLost());
  EXPECT_EQ(Exchange(port, CMD_TIMER_RESET), "Z");
}

TEST(ComPortTest, MissingPortSaysSo) {
  TComPort port;
  std::string error;
  PortOpenError kind = PortOpenError::kNone;
  EXPECT_FALSE(port.Open(9600, "COM219", &error, &kind));
  EXPECT_EQ(kind, PortOpenError::kMissing);
  EXPECT_EQ(error, "port COM219 does not exist");
  EXPECT_FALSE(port.IsOpen());
}

// COM10 and above have no plain file name: every port opens in the device
// name space.
TEST(PortListTest, DevicePathIsInTheDeviceNameSpace) {
  EXPECT_EQ(PortDevicePath("COM3"), R"(\\.\COM3)");
  EXPECT_EQ(PortDevicePath("COM219"), R"(\\.\COM219)");
}

TEST(PortListTest, NaturalOrder) {
  std::vector<std::string> names = {"COM10", "COM2", "COM1", "COM02x", "COM3"};
  std::sort(names.begin(), names.end(), PortNameLess);
  EXPECT_EQ(names, (std::vector<std::string>{"COM1", "COM2", "COM02x", "COM3", "COM10"}));
}

}  // namespace
}  // namespace vyr
