// The configuration side's device thread against the board simulator.
#include "board_tools/control_thread.h"

#include <optional>

#include "board_tools/param_page.h"
#include "platform/file.h"
#include "platform/settings_store.h"
#include "platform/tick.h"
#include "tests/support/linux/board_ports.h"

namespace vyr::config {
namespace {

using test::milliseconds;

class ControlThreadTest : public test::BoardPortsTest {
 protected:
  void TearDown() override {
    Stop();
    test::BoardPortsTest::TearDown();
  }

  void Start(const std::string& port = "COM3") {
    state_.SetSelectedPort(port);
    thread_ = std::make_unique<TVYRControlThread>(state_);
    ASSERT_TRUE(thread_->Start());
  }

  /// Stops the thread as the window does; the time it took in ms.
  uint64_t Stop() {
    if (!thread_) return 0;
    const uint64_t start = MonotonicMs();
    thread_->Terminate();
    EXPECT_TRUE(thread_->WaitFor(10000));
    thread_.reset();
    return MonotonicMs() - start;
  }

  bool Connected(milliseconds timeout = milliseconds(8000)) {
    return state_.WaitUntil([&] { return thread_->device_connected.load(); }, timeout);
  }

  DeviceParameters NextRead() {
    state_.ClearParamsReady();
    DeviceParameters p;
    EXPECT_TRUE(state_.WaitUntil([&] { return state_.TakeParams(&p); }, milliseconds(5000)));
    return p;
  }

  /// Makes a request and waits until the thread has carried it out.
  bool Carry(BoardCommand command) {
    return thread_->RequestCommand(command) &&
           state_.WaitUntil([&] { return !thread_->RequestPending(); }, milliseconds(8000));
  }

  DeviceToolsState state_;
  std::unique_ptr<TVYRControlThread> thread_;
};

TEST_F(ControlThreadTest, SupportedBoardConnectsAndIsReadEveryHalfSecond) {
  StartBoard("COM3", {"--watchdog-period", "600", "--modem-width", "10", "--pc-width", "100",
                      "--start-delay", "300", "--with-pc", "1"});
  Start();
  ASSERT_TRUE(Connected());
  EXPECT_EQ(state_.device_support.load(), kSupportedDevice);
  EXPECT_EQ(state_.Identity(), "VYR Lumo v2.3.1");
  EXPECT_EQ(NextRead(), (DeviceParameters{600, 10, 100, 300, true}));
  const int reads = BoardCount("COM3", "rx CMD_READ_PARAMS");
  ASSERT_TRUE(BoardHas("COM3", "rx CMD_READ_PARAMS", milliseconds(3000), reads + 3));
  // Three reads take at least two periods of 500 ms.
  const auto lines = boards_["COM3"]->Lines();
  std::vector<int64_t> times;
  for (const auto& l : lines)
    if (l.find("rx CMD_READ_PARAMS") != std::string::npos) {
      long long s = 0, ms = 0;
      sscanf(l.c_str(), "[%lld.%lld]", &s, &ms);
      times.push_back(s * 1000 + ms);
    }
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 450);
}

TEST_F(ControlThreadTest, UnsupportedVersionConnectsAndIsReadAllTheSame) {
  StartBoard("COM3", {"--unsupported-version"});
  Start();
  ASSERT_TRUE(Connected());
  EXPECT_EQ(state_.device_support.load(), kUnsupportedDevice);
  EXPECT_EQ(NextRead().watchdog_period_s, 180);
}

TEST_F(ControlThreadTest, KestrovaBoardNeverConnectsAndTheStopIsPrompt) {
  StartBoard("COM3", {"--model", "kestrova"});
  Start();
  ASSERT_TRUE(BoardHas("COM3", "tx ident VYR Kestrova", milliseconds(5000), 2));
  EXPECT_FALSE(thread_->device_connected.load());
  EXPECT_EQ(state_.device_support.load(), kNoDeviceYet);
  // Inside a failing identification: ends within one attempt (1.5 s) plus
  // the receive thread's stop, and the port is free again.
  EXPECT_LT(Stop(), 2500u);
  EXPECT_TRUE(PortFree("COM3"));
}

TEST_F(ControlThreadTest, PortThatIsNotListedIsNeverOpened) {
  Start("COM9");
  // Each pass waits a second; the stop cuts that wait short.
  EXPECT_FALSE(
      state_.WaitUntil([&] { return thread_->device_connected.load(); }, milliseconds(1500)));
  EXPECT_LT(Stop(), 300u);
}

TEST_F(ControlThreadTest, WriteIsStoredByTheBoardAndReadBack) {
  StartBoard("COM3", {"--params-file", dir_ / "board.params"});
  Start();
  ASSERT_TRUE(Connected());
  NextRead();
  state_.fill_pending = false;
  const DeviceParameters written{90, 7, 2, 0xFFFF, true};
  std::string error;
  ASSERT_TRUE(WriteParams(state_, written, settings_, thread_.get(), &error)) << error;
  ASSERT_TRUE(state_.WaitUntil([&] { return !thread_->RequestPending(); }, milliseconds(8000)));
  // The page is filled again from the board's next read: it shows what the
  // board stored, not what was typed.
  EXPECT_TRUE(state_.fill_pending.load());
  EXPECT_EQ(NextRead(), written);
  ASSERT_TRUE(BoardHas("COM3",
                       "rx CMD_WRITE_PARAMS start_delay=65535 period=90 pc_width=2 "
                       "modem_width=7 with_pc=1"));
  EXPECT_NE(ReadFile(dir_ / "board.params").value_or("").find("period=90"), std::string::npos);
}

// The board holds 60 s and the daemon feeds it every 20 s; the new period
// is 180 s. Until the board reads back 180 s the file keeps 20 s, which suits
// both; a board that hangs at the write never gets the daemon a longer one.
TEST_F(ControlThreadTest, LifePeriodForTheNewPeriodIsStoredOnlyOnceTheBoardHoldsIt) {
  StartBoard("COM3", {"--watchdog-period", "60", "--hang-at-write"});
  auto stored = [&] {
    SettingsStore store;
    return store.Open(settings_) ? store.Read("life_beakon_period_ms")->integer : -1;
  };
  for (const bool hangs : {true, false}) {
    SCOPED_TRACE(hangs ? "board hangs at the write" : "board stores the write");
    if (!hangs) {
      boards_["COM3"]->SendLine("hang-at-write off");
      ASSERT_TRUE(BoardHas("COM3", "event hang ended"));
    }
    test::WriteFile(settings_, "life_beakon_period_ms = 20000\n");
    Start();
    ASSERT_TRUE(Connected());
    std::string error;
    ASSERT_TRUE(WriteParams(state_, {180, 5, 10, 0xFFFF, false}, settings_, thread_.get(), &error))
        << error;
    EXPECT_EQ(stored(), 20000) << "before the board is written";
    ASSERT_TRUE(state_.WaitUntil([&] { return !thread_->RequestPending(); }, milliseconds(15000)));
    EXPECT_EQ(stored(), hangs ? 20000 : 60000);
    Stop();
  }
}

// Every report noise: no two reads agree, so the page shows none and keeps
// the write disabled, saying why; once the line is clean the page is filled
// with what the board holds.
TEST_F(ControlThreadTest, PageIsFilledOnlyFromTwoReadsThatAgree) {
  StartBoard("COM3", {"--watchdog-period", "600", "--start-delay", "300", "--noisy-reads", "1"});
  PageChosen(state_);
  Start();
  std::vector<PageTick> ticks;
  auto tick_until = [&](const std::function<bool(const PageTick&)>& done) {
    return state_.WaitUntil(
        [&] {
          ticks.push_back(TickPage(state_, thread_.get()));
          return done(ticks.back());
        },
        milliseconds(8000));
  };
  ASSERT_TRUE(tick_until([](const PageTick& t) {
    return t.status == "Ответы сторожевого таймера на порту COM3 не совпадают";
  }));
  const int reads = BoardCount("COM3", "rx CMD_READ_PARAMS");
  ASSERT_TRUE(BoardHas("COM3", "rx CMD_READ_PARAMS", milliseconds(5000), reads + 3));
  ticks.push_back(TickPage(state_, thread_.get()));
  for (const PageTick& t : ticks) {
    EXPECT_FALSE(t.fill) << "a noisy record filled the page: " << t.fill->period_s;
    EXPECT_FALSE(t.enable_save);
    EXPECT_FALSE(t.enable_edits);
  }
  EXPECT_TRUE(ticks.back().disable_save);
  EXPECT_TRUE(state_.fill_pending.load());

  boards_["COM3"]->SendLine("noisy-reads 0");
  ASSERT_TRUE(tick_until([](const PageTick& t) { return t.fill.has_value(); }));
  EXPECT_EQ(ticks.back().fill->period_s, "600");
  EXPECT_EQ(ticks.back().fill->start_delay_s, "300");
  EXPECT_EQ(ticks.back().status, "");
  EXPECT_TRUE(ticks.back().enable_edits);
  EXPECT_TRUE(ticks.back().enable_save);
}

// A request made before the board is connected would be carried out on a
// board the user could not see yet: it is refused, not taken and dropped.
// A write refused so is reported as failed by the page's write.
TEST_F(ControlThreadTest, RequestsMadeWhileConnectingAreRefused) {
  StartBoard("COM3", {"--silent"});
  Start();
  ASSERT_TRUE(BoardHas("COM3", "rx CMD_IDENTIFY"));
  EXPECT_FALSE(thread_->RequestCommand(BoardCommand::kModemReset));
  std::string error;
  EXPECT_FALSE(WriteParams(state_, {90, 7, 2, 0xFFFF, true}, settings_, thread_.get(), &error));
  EXPECT_EQ(error, "Параметры не отправлены: сторожевой таймер на порту COM3 не подключён");
  EXPECT_FALSE(thread_->RequestPending());
  boards_["COM3"]->SendLine("silent off");
  ASSERT_TRUE(Connected(milliseconds(8000)));
  EXPECT_TRUE(Carry(BoardCommand::kTimerInit));
  EXPECT_TRUE(BoardHas("COM3", "rx CMD_TIMER_INIT"));
  EXPECT_EQ(BoardCount("COM3", "rx CMD_MODEM_RESET"), 0);
  EXPECT_EQ(BoardCount("COM3", "rx CMD_WRITE_PARAMS"), 0);
}

// A request made while another is carried out (a test command pressed
// during a write, a write asked for during a command, two commands) waits
// its turn and is carried out after it, each write with its own values.
TEST_F(ControlThreadTest, ARequestMadeWhileAnotherIsCarriedOutIsCarriedOutAfterIt) {
  StartBoard("COM3");
  Start();
  ASSERT_TRUE(Connected());
  NextRead();
  // Slow replies keep the thread inside the first request while the second
  // is made.
  boards_["COM3"]->SendLine("delay 300");
  ASSERT_TRUE(test::WaitUntil([&] { return test::FindLine(boards_["COM3"]->Lines(), "ctl ") >= 0; },
                              milliseconds(3000)));
  struct Ask {
    std::optional<BoardCommand> command;  // none: a write of `params`
    DeviceParameters params;
    const char* line;  // what the board receives
  };
  const Ask write60{std::nullopt,
                    {60, 3, 4, 0xFFFF, false},
                    "rx CMD_WRITE_PARAMS start_delay=65535 period=60 pc_width=4 modem_width=3 "
                    "with_pc=0"};
  const Ask write90{std::nullopt,
                    {90, 7, 2, 0xFFFF, true},
                    "rx CMD_WRITE_PARAMS start_delay=65535 period=90 pc_width=2 modem_width=7 "
                    "with_pc=1"};
  const Ask modem{BoardCommand::kModemReset, {}, "rx CMD_MODEM_RESET"};
  const Ask init{BoardCommand::kTimerInit, {}, "rx CMD_TIMER_INIT"};
  const std::pair<Ask, Ask> cases[] = {{write60, modem}, {init, write90}, {modem, init}};
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(std::string(first.line) + " then " + second.line);
    auto ask = [&](const Ask& a) {
      return a.command ? thread_->RequestCommand(*a.command)
                       : thread_->RequestWrite(a.params, settings_);
    };
    const int firsts = BoardCount("COM3", first.line);
    const int seconds = BoardCount("COM3", second.line);
    ASSERT_TRUE(ask(first));
    ASSERT_TRUE(BoardHas("COM3", first.line, milliseconds(5000), firsts + 1));
    ASSERT_TRUE(ask(second));
    EXPECT_TRUE(thread_->RequestPending());
    EXPECT_EQ(thread_->WritePending(), !first.command || !second.command);
    ASSERT_TRUE(state_.WaitUntil([&] { return !thread_->RequestPending(); }, milliseconds(15000)));
    EXPECT_FALSE(thread_->WritePending());
    EXPECT_EQ(BoardCount("COM3", first.line), firsts + 1);
    EXPECT_EQ(BoardCount("COM3", second.line), seconds + 1);
    const auto lines = boards_["COM3"]->Lines();
    int last_first = -1, last_second = -1;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
      if (lines[i].find(first.line) != std::string::npos) last_first = i;
      if (lines[i].find(second.line) != std::string::npos) last_second = i;
    }
    EXPECT_LT(last_first, last_second) << "carried out in the order asked";
  }
}

TEST_F(ControlThreadTest, StopReleasesThePortAndAStoppedThreadTakesNoRequest) {
  StartBoard("COM3");
  Start();
  ASSERT_TRUE(Connected());
  EXPECT_FALSE(PortFree("COM3"));
  thread_->Terminate();
  EXPECT_FALSE(thread_->RequestCommand(BoardCommand::kPcReset));
  std::string error;
  EXPECT_FALSE(WriteParams(state_, {90, 7, 2, 0xFFFF, true}, settings_, thread_.get(), &error));
  EXPECT_EQ(error, "Параметры не отправлены: сторожевой таймер на порту COM3 не подключён");
  EXPECT_TRUE(thread_->WaitFor(5000));
  thread_.reset();
  EXPECT_TRUE(PortFree("COM3"));
  EXPECT_EQ(BoardCount("COM3", "rx CMD_PC_RESET"), 0);
  EXPECT_EQ(BoardCount("COM3", "rx CMD_WRITE_PARAMS"), 0);
}

}  // namespace
}  // namespace vyr::config
