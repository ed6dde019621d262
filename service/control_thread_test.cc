// The service's device control thread against a board played by hand on a
// pty: requests reach the wire without waiting for the next life message,
// and a stop ends every wait of the thread at once.
#include "service/control_thread.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "device_link/com_port.h"
#include "device_link/receive_thread.h"
#include "service/log.h"
#include "settings/settings.h"
#include "tests/support/linux/processes.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using test::B;
using test::Board;
using test::BoardReply;
using test::Bytes;
using test::PtyPair;

class ControlThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok()) << "no pty available";
    ports_ = fs::temp_directory_path() / ("vyr_control_test_" + std::to_string(getpid()));
    fs::remove_all(ports_);
    fs::create_directories(ports_);
    fs::create_symlink(pty_.slave_path(), ports_ / "COM3");
    setenv("VYR_LUMO_PORTS", ports_.c_str(), 1);
    LogConfigure((ports_ / "log.txt").string(), 1024);
    LogOpen();
    settings_.vyr_com_port = "COM3";
    ASSERT_TRUE(board_.Start());
  }

  void TearDown() override {
    if (control_ != nullptr) {
      control_->Terminate();
      EXPECT_TRUE(control_->WaitFor(5000));
      control_.reset();
    }
    EXPECT_TRUE(session_.CloseWithin(2000));
    LogConfigure("", 1024);
    unsetenv("VYR_LUMO_PORTS");
    fs::remove_all(ports_);
  }

  void StartControl() {
    control_ = std::make_unique<TVYRControlThread>(settings_, session_, timings_);
    ASSERT_TRUE(control_->Start());
  }

  /// Ends the control thread; returns how long that took.
  std::chrono::milliseconds Stop() {
    const auto start = std::chrono::steady_clock::now();
    control_->Terminate();
    EXPECT_TRUE(control_->WaitFor(5000));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  uint8_t Code(size_t index) { return board_.Frames().at(index).at(3); }

  PtyPair pty_;
  fs::path ports_;
  // A board that reports a watchdog period of 600 s, which the default life
  // period feeds often enough; while silent_ it answers nothing.
  std::atomic<bool> silent_{false};
  Board board_{pty_, [this](const Bytes& frame, int) {
                 if (silent_) return BoardReply{};
                 if (frame[3] == 0x01) return BoardReply{B("VYR Lumo v2.3.1")};
                 if (frame[3] == 0xB1) return BoardReply{Bytes{0xFF, 0xFF, 0x02, 0x58, 10, 5, 0}};
                 return BoardReply{B("Z")};
               }};
  TParamRec settings_;
  DaemonTimings timings_;
  BoardSession session_{kServiceLink, kServiceReceivePauseMs};
  std::unique_ptr<TVYRControlThread> control_;
};

// With the default period the next life message is a minute away: requests
// must not wait for it.
TEST_F(ControlThreadTest, RequestsReachTheWireWithoutWaitingForTheNextPass) {
  StartControl();
  // Identification, the board's period read twice alike, timer start.
  ASSERT_TRUE(board_.WaitForFrames(4, 5000));
  ASSERT_EQ(Code(1), 0xB1);
  ASSERT_EQ(Code(2), 0xB1);
  ASSERT_EQ(Code(3), 0x03);

  control_->RequestModemReset();
  ASSERT_TRUE(board_.WaitForFrames(5, 1000)) << "the modem reset did not reach the wire";
  EXPECT_EQ(Code(4), 0x02);

  // The PC reset keeps its one-second wait after "reset pc ok".
  const auto start = std::chrono::steady_clock::now();
  control_->RequestPcReset();
  ASSERT_TRUE(board_.WaitForFrames(6, 3000));
  EXPECT_EQ(Code(5), 0xAE);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
  EXPECT_FALSE(control_->modem_reset_request);
  EXPECT_FALSE(control_->pc_reset_request);
}

TEST_F(ControlThreadTest, StopEndsTheWaitForTheNextLifeMessage) {
  StartControl();
  ASSERT_TRUE(board_.WaitForFrames(4, 5000));
  // The stop still sends the timer stop and waits for its acknowledgement.
  EXPECT_LT(Stop(), std::chrono::milliseconds(1000));
  ASSERT_TRUE(board_.WaitForFrames(5, 1000));
  EXPECT_EQ(Code(4), 0x04);
}

TEST_F(ControlThreadTest, StopEndsTheWaitForAnUnlistedPort) {
  settings_.vyr_com_port = "COM9";
  StartControl();
  // Give the thread time to reach its five-second wait; the stop must end it
  // at once wherever it is.
  EXPECT_FALSE(board_.WaitForFrames(1, 300));
  EXPECT_LT(Stop(), std::chrono::milliseconds(200));
  EXPECT_TRUE(board_.Frames().empty());
}

// The codes of the frames from `from` on.
std::vector<uint8_t> CodesFrom(Board& board, size_t from) {
  std::vector<uint8_t> codes;
  const std::vector<Bytes> frames = board.Frames();
  for (size_t i = from; i < frames.size(); ++i) codes.push_back(frames[i].at(3));
  return codes;
}

// Before the PC sleeps the timer stop goes out and is acknowledged; asleep,
// nothing goes to the board, not even a reset request raised meanwhile;
// after the wake-up the board is connected as at a start and the request
// is carried out once the timer runs.
TEST_F(ControlThreadTest, SleepStopsTheTimerAndTheWakeUpConnectsAsAtAStart) {
  settings_.life_beakon_period_ms = 100;
  StartControl();
  ASSERT_TRUE(board_.WaitForFrames(5, 5000)) << "no life message";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(control_->Suspend(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  const size_t slept_at = board_.Frames().size();
  ASSERT_GE(slept_at, 1u);
  EXPECT_EQ(Code(slept_at - 1), 0x04) << "the last frame before the sleep is the timer stop";

  control_->RequestModemReset();
  EXPECT_FALSE(board_.WaitForFrames(slept_at + 1, 500)) << "a frame went out while asleep";

  control_->Resume();
  ASSERT_TRUE(board_.WaitForFrames(slept_at + 5, 5000));
  const std::vector<uint8_t> codes = CodesFrom(board_, slept_at);
  const std::vector<uint8_t> connect{0x01, 0xB1, 0xB1, 0x03};
  ASSERT_GE(codes.size(), 5u);
  EXPECT_TRUE(std::equal(connect.begin(), connect.end(), codes.begin()));
  EXPECT_NE(std::find(codes.begin() + 4, codes.end(), 0x02), codes.end())
      << "the modem reset raised while asleep was not carried out";
}

// A sleep that comes while the thread connects ends the connect where it
// is (a wait for a missing port, a board that does not answer) and still
// sends the timer stop where the port is open, within the stop's bound.
TEST_F(ControlThreadTest, SleepEndsAConnectInProgress) {
  struct Case {
    const char* name;
    const char* port;
    bool silent;
    bool stop_sent;
  } cases[] = {
      {"port not listed", "COM9", false, false},
      {"board silent", "COM3", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.vyr_com_port = c.port;
    silent_ = c.silent;
    const size_t before = board_.Frames().size();
    StartControl();
    // In its wait for the port, or in the identification.
    if (c.silent) {
      ASSERT_TRUE(board_.WaitForFrames(before + 1, 5000));
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(control_->Suspend(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    const std::vector<uint8_t> codes = CodesFrom(board_, before);
    EXPECT_EQ(!codes.empty() && codes.back() == 0x04, c.stop_sent);
    Stop();
    control_.reset();
    EXPECT_TRUE(session_.CloseWithin(2000));
  }
}

}  // namespace
}  // namespace vyr
