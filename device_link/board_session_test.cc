// The board session against simulated boards: what both programs can do with
// a board (identify it, read and write its parameters, send each command),
// which boards each accepts, and how a stop or a deadline ends the waits.
#include "device_link/board_session.h"

#include <thread>

#include "platform/file.h"
#include "platform/tick.h"
#include "tests/support/linux/board_ports.h"

namespace vyr {
namespace {

using test::milliseconds;

class BoardSessionTest : public test::BoardPortsTest {
 protected:
  BoardSession config_{kConfigLink, kConfigReceivePauseMs};
  BoardSession service_{kServiceLink, kServiceReceivePauseMs};
};

TEST_F(BoardSessionTest, ModelsAndVersions) {
  struct Case {
    const char* title;
    std::vector<std::string> options;
    bool service_accepts, config_accepts;
    int support;  // when the configuration program accepts
    const char* reply;
  } cases[] = {
      {"supported", {}, true, true, kDeviceSupportFull, "VYR Lumo v2.3.1"},
      {"unsupported version",
       {"--unsupported-version"},
       true,
       true,
       kDeviceSupportNoParams,
       "VYR Lumo v0.1.0"},
      {"other model", {"--model", "kestrova"}, true, false, 0, "VYR Kestrova v2.3.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string port = std::string("COM") + std::to_string(&c - cases + 3);
    StartBoard(port, c.options);
    ASSERT_TRUE(service_.Open(port));
    EXPECT_EQ(service_.Identify(), c.service_accepts);
    service_.Close();
    ASSERT_TRUE(config_.Open(port));
    std::string reply;
    int support = 0;
    // A refused model costs five slow attempts; the first, answered and
    // refused, is enough to tell.
    const int answers = BoardCount(port, "tx ident");
    config_.SetDeadline(MonotonicMs() + 2000);
    EXPECT_EQ(config_.Identify(&reply, &support), c.config_accepts);
    config_.SetDeadline(0);
    EXPECT_GT(BoardCount(port, "tx ident"), answers);
    if (c.config_accepts) {
      EXPECT_EQ(reply, c.reply);
      EXPECT_EQ(support, c.support);
    }
    // The port search's one exchange takes either model and shows it whole.
    EXPECT_EQ(config_.QueryIdentity(), c.reply);
    config_.Close();
    EXPECT_TRUE(PortFree(port));
  }
}

TEST_F(BoardSessionTest, EachCommandReachesTheBoardAndIsAcknowledged) {
  StartBoard("COM3");
  ASSERT_TRUE(config_.Open("COM3"));
  const std::pair<BoardCommand, const char*> commands[] = {
      {BoardCommand::kModemReset, "rx CMD_MODEM_RESET"},
      {BoardCommand::kTimerInit, "rx CMD_TIMER_INIT"},
      {BoardCommand::kTimerReset, "rx CMD_TIMER_RESET"},
      {BoardCommand::kTimerStop, "rx CMD_TIMER_STOP"},
      {BoardCommand::kPcReset, "rx CMD_PC_RESET"}};
  ASSERT_EQ(std::size(commands), std::size(kBoardCommands));
  for (auto [command, line] : commands) {
    EXPECT_TRUE(config_.Send(command)) << line;
    EXPECT_TRUE(BoardHas("COM3", line)) << line;
  }
  boards_["COM3"]->SendLine("wrong-ack on");
  ASSERT_TRUE(BoardHas("COM3", "ctl wrong-ack on"));
  EXPECT_FALSE(config_.Send(BoardCommand::kTimerReset));
}

TEST_F(BoardSessionTest, ParametersAreWrittenAndReadBack) {
  StartBoard("COM3",
             {"--params-file", dir_ / "board.params", "--watchdog-period", "600", "--modem-width",
              "10", "--pc-width", "100", "--start-delay", "300", "--with-pc", "1"});
  ASSERT_TRUE(config_.Open("COM3"));
  DeviceParameters read;
  ASSERT_TRUE(config_.ReadParams(&read));
  EXPECT_EQ(read, (DeviceParameters{600, 10, 100, 300, true}));
  const DeviceParameters written{90, 7, 2, kNoAutoStart, false};
  ASSERT_TRUE(config_.WriteParams(written));
  ASSERT_TRUE(BoardHas("COM3",
                       "rx CMD_WRITE_PARAMS start_delay=65535 period=90 pc_width=2 "
                       "modem_width=7 with_pc=0"));
  ASSERT_TRUE(config_.ReadParams(&read));
  EXPECT_EQ(read, written);
  EXPECT_NE(ReadFile(dir_ / "board.params").value_or("").find("period=90"), std::string::npos);
}

TEST_F(BoardSessionTest, PortsThatCannotBeOpenedSayWhy) {
  PortOpenError why = PortOpenError::kNone;
  EXPECT_FALSE(config_.Open("COM9", &why));
  EXPECT_EQ(why, PortOpenError::kMissing);
  StartBoard("COM3");
  ASSERT_TRUE(service_.Open("COM3"));
  EXPECT_FALSE(config_.Open("COM3", &why));
  EXPECT_EQ(why, PortOpenError::kBusy);
  EXPECT_FALSE(config_.IsOpen());
  // Opening again closes first: the same session may move to another port.
  AddSilentPort("COM4");
  ASSERT_TRUE(service_.Open("COM4"));
  EXPECT_TRUE(PortFree("COM3"));
}

// A stop from another thread ends a failing identification (five attempts
// with waits, about 12.5 s) at once; the daemon's transactions ignore it.
// An adapter unplugged under a session of either program: each transaction
// on the port held fails as soon as the line shows it is gone, not after its
// polls and attempts (2.5 s); once the adapter is back the port opened again
// by its name reaches the board.
TEST_F(BoardSessionTest, UnpluggedPortFailsTransactionsAtOnceUntilOpenedAgain) {
  test::Child& board = StartBoard("COM3");
  int round = 0;
  for (BoardSession* session : {&service_, &config_}) {
    SCOPED_TRACE(session == &service_ ? "service" : "configuration program");
    ++round;
    ASSERT_TRUE(session->Open("COM3"));
    ASSERT_TRUE(session->Send(BoardCommand::kTimerReset));
    EXPECT_FALSE(session->LineLost());
    board.SendLine("unplug");
    ASSERT_TRUE(BoardHas("COM3", "event unplug", milliseconds(5000), round));
    const uint64_t start = MonotonicMs();
    DeviceParameters params;
    EXPECT_FALSE(session->Send(BoardCommand::kTimerReset));
    EXPECT_FALSE(session->ReadParams(&params));
    EXPECT_FALSE(session->Identify());
    EXPECT_LT(MonotonicMs() - start, 500u);
    EXPECT_TRUE(session->LineLost());
    board.SendLine("replug");
    ASSERT_TRUE(BoardHas("COM3", "event replug", milliseconds(5000), round));
    ASSERT_TRUE(session->Open("COM3"));
    EXPECT_FALSE(session->LineLost());
    EXPECT_TRUE(session->Send(BoardCommand::kTimerReset));
    session->Close();
  }
}

TEST_F(BoardSessionTest, StopAndDeadlineCutStopAwareWaitsShort) {
  StartBoard("COM3", {"--silent"});
  ASSERT_TRUE(config_.Open("COM3"));
  std::thread stopper([this] {
    ASSERT_TRUE(BoardHas("COM3", "rx CMD_IDENTIFY"));
    config_.Stop();
  });
  const uint64_t start = MonotonicMs();
  EXPECT_FALSE(config_.Identify());
  stopper.join();
  EXPECT_LT(MonotonicMs() - start, 2000u);
  EXPECT_FALSE(config_.Sleep(1000));
  config_.ClearStop();

  config_.SetDeadline(MonotonicMs() + 300);
  const uint64_t before = MonotonicMs();
  EXPECT_FALSE(config_.Identify());
  EXPECT_LT(MonotonicMs() - before, 1000u);
  config_.SetDeadline(0);
  EXPECT_TRUE(config_.Sleep(10));

  // The daemon's session runs its transaction to its end: 5 attempts of 10
  // polls of 50 ms.
  config_.Close();
  ASSERT_TRUE(service_.Open("COM3"));
  service_.Stop();
  const uint64_t service_start = MonotonicMs();
  EXPECT_FALSE(service_.Send(BoardCommand::kTimerStop));
  EXPECT_GE(MonotonicMs() - service_start, 2400u);
  EXPECT_TRUE(BoardHas("COM3", "rx CMD_TIMER_STOP", milliseconds(2000), 5));
}

}  // namespace
}  // namespace vyr
