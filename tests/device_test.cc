// The real vyr_ls against the board simulator: the watchdog feed. Scenarios
// that would wait out the daemon's fixed waits run its objects in this
// process on scaled-down timings instead.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "tests/daemon_scenario.h"
#include "tests/scenario.h"

namespace vyr::test {
namespace {

class ModelScenario : public Scenario, public ::testing::WithParamInterface<const char*> {};

TEST_P(ModelScenario, IdentifiesStartsTimerFeedsItAndStopsItOnStop) {
  StartBoard({"--model", GetParam()});
  StartService("life_beakon_period_ms = 1000\n");
  ASSERT_TRUE(LogHas("Life message send ok", milliseconds(15000), 3));
  auto log = Log();
  EXPECT_TRUE(log[0].ends_with(" - Service started"));
  int open = FindLine(log, "VYR COM port open ok (COM3)");
  int version = FindLine(log, "VYR version ok");
  int init = FindLine(log, "VYR timer init ok");
  ASSERT_GE(open, 0);
  EXPECT_LT(open, version);
  EXPECT_LT(version, init);
  EXPECT_LT(init, FindLine(log, "Life message send ok"));

  // The board saw the timer start, then life messages no closer together
  // than the period, and its watchdog never fired.
  EXPECT_TRUE(BoardHas("rx CMD_TIMER_RESET", milliseconds(5000), 3));
  auto inits = BoardTimes("rx CMD_TIMER_INIT");
  auto resets = BoardTimes("rx CMD_TIMER_RESET");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_GE(resets[0] - inits[0], 950);
  for (size_t i = 1; i < resets.size(); ++i) EXPECT_GE(resets[i] - resets[i - 1], 950);
  EXPECT_EQ(CountContaining(board_.Lines(), "event watchdog fired"), 0);
  // Only the VYR Lumo reports its period (180 s here, fed often enough),
  // read twice alike.
  EXPECT_EQ(CountContaining(board_.Lines(), "rx CMD_READ_PARAMS"),
            std::string(GetParam()) == "lumo" ? 2 : 0);
  EXPECT_EQ(FindLine(Log(), "would not feed"), -1);

  StopService();
  EXPECT_TRUE(BoardHas("rx CMD_TIMER_STOP", milliseconds(2000)));
  log = Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log[log.size() - 2].ends_with(" - VYR timer stop ok")) << log[log.size() - 2];
  EXPECT_TRUE(log.back().ends_with(" - Service stopped"));
}

INSTANTIATE_TEST_SUITE_P(BothModels, ModelScenario, ::testing::Values("lumo", "kestrova"));

// Whatever the settings file says (a hand edit, an old file), a board whose
// period the daemon can read is fed at least three times per period, and
// one line says so.
TEST_F(Scenario, LifePeriodTooLongForTheBoardsPeriodIsShortened) {
  StartBoard({"--watchdog-period", "2"});
  StartService("");  // the default life period, 60000 ms
  ASSERT_TRUE(
      LogHas("Life message period 60000 ms would not feed the board's watchdog period "
             "of 2 s three times: a life message every 666 ms",
             milliseconds(15000)));
  // Two of the board's periods at three feeds each, its watchdog never firing.
  WaitUntil(
      [&] {
        return CountContaining(board_.Lines(), "event watchdog fired") > 0 ||
               CountContaining(board_.Lines(), "rx CMD_TIMER_RESET") >= 6;
      },
      milliseconds(15000));
  EXPECT_GE(CountContaining(board_.Lines(), "rx CMD_TIMER_RESET"), 6);
  EXPECT_EQ(CountContaining(board_.Lines(), "event watchdog fired"), 0);
  StopService();
  EXPECT_EQ(CountContaining(Log(), "would not feed"), 1);
}

// A board that stops answering, or whose line hangs up, costs one life
// message; the next pass opens the port again, identifies the board and
// starts its timer anew.
struct LinkFault {
  const char* name;
  const char* fault;  // control command that breaks the link
  const char* undo;   // command that mends it, or null when the board recovers alone
};

class LinkFaultScenario : public Scenario, public ::testing::WithParamInterface<LinkFault> {};

TEST_P(LinkFaultScenario, LostLifeMessageReconnects) {
  const LinkFault& f = GetParam();
  StartBoard();
  StartService("life_beakon_period_ms = 500\n");
  ASSERT_TRUE(LogHas("Life message send ok", milliseconds(15000)));
  board_.SendLine(f.fault);
  ASSERT_TRUE(LogHas("Life message send fail", milliseconds(10000)));
  if (f.undo != nullptr) board_.SendLine(f.undo);
  ASSERT_TRUE(LogHas("VYR timer init ok", milliseconds(20000), 2));
  auto log = Log();
  int fail = FindLine(log, "Life message send fail");
  EXPECT_GE(FindLine(log, "VYR COM port open ok (COM3)", fail), 0);
  EXPECT_GE(CountContaining(board_.Lines(), "rx CMD_IDENTIFY"), 2);
  StopService();
}

INSTANTIATE_TEST_SUITE_P(Faults, LinkFaultScenario,
                         ::testing::Values(LinkFault{"Silent", "silent on", "silent off"},
                                           LinkFault{"HangUp", "hangup", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// A board that missed a life message may still run its timer: whether it
// fell silent, answers too late or answers wrongly, the stop sends the timer
// stop all the same, and the board acts on it. No acknowledgement comes, so
// the log says the timer may still be running.
struct BoardFault {
  const char* name;
  const char* fault;  // control command given once the board is fed
  // No acknowledgement can come in time (a slow board's late answer to an
  // earlier command may pass for one).
  bool unacknowledged;
};

class StopWhileDisconnected : public Scenario, public ::testing::WithParamInterface<BoardFault> {};

TEST_P(StopWhileDisconnected, StopsTheBoardsTimer) {
  StartBoard();
  StartService("life_beakon_period_ms = 500\n");
  ASSERT_TRUE(LogHas("Life message send ok", milliseconds(15000)));
  board_.SendLine(GetParam().fault);
  ASSERT_TRUE(LogHas("Life message send fail", milliseconds(10000)));
  StopService();
  const size_t from = board_.Lines().size();
  board_.SendLine("status");
  const int status = board_.WaitForLine("status ident=", milliseconds(5000), from);
  ASSERT_GE(status, 0);
  EXPECT_NE(board_.Lines()[status].find("watchdog=stopped"), std::string::npos)
      << board_.Lines()[status];
  auto log = Log();
  EXPECT_TRUE(log.back().ends_with(" - Service stopped"));
  if (!GetParam().unacknowledged) return;
  const int stop_fail = FindLine(log, "VYR timer stop fail");
  ASSERT_GE(stop_fail, 0);
  EXPECT_TRUE(
      log[stop_fail + 1].ends_with(" - The board's timer may still be running: it resets "
                                   "the PC at the end of its watchdog period"));
}

INSTANTIATE_TEST_SUITE_P(Boards, StopWhileDisconnected,
                         ::testing::Values(BoardFault{"Silent", "silent on", true},
                                           BoardFault{"Slow", "delay 3000", false},
                                           BoardFault{"WrongAck", "wrong-ack on", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The adapter unplugged and plugged back under the same name (re-enumerated,
// a loose plug) leaves the daemon a handle that leads nowhere while the
// board is there again behind the name. A stop before the daemon has
// reconnected (the next life message is a minute away) must still reach the
// board: the port is opened again by its name for the timer stop.
TEST_F(Scenario, StopAfterUnplugAndReplugStopsTheBoardsTimer) {
  StartBoard();
  StartService("");
  ASSERT_TRUE(LogHas("VYR timer init ok", milliseconds(15000)));
  board_.SendLine("unplug 1000");
  ASSERT_TRUE(BoardHas("event replug", milliseconds(5000)));
  std::this_thread::sleep_until(Clock::now() + milliseconds(300));  // places the stop
  StopService();
  ASSERT_TRUE(BoardHas("rx CMD_TIMER_STOP", milliseconds(1000)));
  const size_t from = board_.Lines().size();
  board_.SendLine("status");
  const int status = board_.WaitForLine("status ident=", milliseconds(5000), from);
  ASSERT_GE(status, 0);
  EXPECT_NE(board_.Lines()[status].find("watchdog=stopped"), std::string::npos)
      << board_.Lines()[status];
  auto log = Log();
  EXPECT_GE(FindLine(log, "VYR timer stop ok"), 0);
  EXPECT_EQ(FindLine(log, "VYR timer stop fail"), -1);
  // On the board's clock, for the record: from the port's return to the
  // timer stop, the 300 ms before the stop included.
  std::printf("replug to the board's timer stop: %lld ms\n",
              static_cast<long long>(BoardTimes("rx CMD_TIMER_STOP").at(0) -
                                     BoardTimes("event replug").at(0)));
}

// The board's period is believed only when two reads agree, at every
// connect: one noisy reply must not cost the correction of a life period
// too long for the board (the default 60 s against a board's 6 s), neither
// at the first connect nor after a reconnect. Where no two reads agree, the
// period last confirmed still counts.
struct ReconnectRead {
  const char* name;
  const char* noise;     // control command given before the reconnect
  const char* log_line;  // said at the reconnect
};

class NoisyPeriodRead : public Scenario, public ::testing::WithParamInterface<ReconnectRead> {};

TEST_P(NoisyPeriodRead, KeepsTheLifePeriodShortEnough) {
  const std::string corrected =
      "Life message period 60000 ms would not feed the board's watchdog period of 6 s three "
      "times: a life message every 2000 ms";
  StartBoard({"--watchdog-period", "6", "--noisy-next", "1"});
  StartService("");
  // The first life message comes a third of the board's period after each
  // timer start.
  auto fed_after_init = [&](int init) {
    if (!BoardHas("rx CMD_TIMER_INIT", milliseconds(15000), init)) return false;
    const int64_t started = BoardTimes("rx CMD_TIMER_INIT").at(init - 1);
    if (!WaitUntil(
            [&] {
              for (int64_t t : BoardTimes("rx CMD_TIMER_RESET"))
                if (t > started) return true;
              return false;
            },
            milliseconds(4000)))
      return false;
    for (int64_t t : BoardTimes("rx CMD_TIMER_RESET"))
      if (t > started) return t - started < 3000;
    return false;
  };
  ASSERT_TRUE(fed_after_init(1)) << "not fed within half the board's period";
  EXPECT_TRUE(LogHas(corrected, milliseconds(1000)));
  EXPECT_EQ(CountContaining(board_.Lines(), "event watchdog fired"), 0);

  board_.SendLine(GetParam().noise);
  board_.SendLine("hangup");
  ASSERT_TRUE(LogHas("VYR timer init ok", milliseconds(15000), 2));
  EXPECT_TRUE(fed_after_init(2)) << "not fed within half the board's period after the reconnect";
  EXPECT_TRUE(
      LogHas(GetParam().log_line, milliseconds(1000), 1 + (GetParam().log_line == corrected)));
  StopService();
}

INSTANTIATE_TEST_SUITE_P(
    Reconnects, NoisyPeriodRead,
    ::testing::Values(
        ReconnectRead{"NoisyFirstRead", "noisy-next 1",
                      "Life message period 60000 ms would not feed the board's watchdog period of "
                      "6 s three times: a life message every 2000 ms"},
        ReconnectRead{"NoReadsAlike", "noisy-reads 1",
                      "VYR parameters read fail: the life message period stays 2000 ms"}),
    [](const auto& info) { return std::string(info.param.name); });

// The daemon's waits divided by ten: a retry wait of 500 ms.
const DaemonTimings kTenfold = DaemonTimings{}.ScaledDown(10);

TEST_F(DaemonScenario, PortThatIsNotListedIsRetriedAfterEachWait) {
  StartDaemon("vyr_com_port = \"COM9\"\n", kTenfold);
  ASSERT_TRUE(LogHas("VYR COM port open fail (COM9)", milliseconds(5000)));
  auto first = Clock::now();
  ASSERT_TRUE(LogHas("VYR COM port open fail (COM9)", milliseconds(5000), 2));
  // The retries wait each time: they never run hot.
  EXPECT_GE(Clock::now() - first, milliseconds(timings_.port_retry_wait_ms * 9 / 10));
}

// The adapter unplugged while the daemon reads the board's period at its
// first connect (and back a second later): the hang-up ends the connect at
// once and the daemon goes back to opening the port, rather than spending a
// whole failed transaction on each read and on the timer start. The timer
// start comes at most two of the waits after a port that is not there
// after the port's return, with the length of one failed transaction left
// for the connect's exchanges with a board that answers at once.
TEST_F(DaemonScenario, UnplugDuringThePeriodReadsEndsTheConnect) {
  constexpr int64_t kUnplugMs = 1000;
  StartBoard();
  board_.SendLine("unplug-at-read " + std::to_string(kUnplugMs));
  ASSERT_TRUE(BoardHas("ctl unplug-at-read", milliseconds(5000)));
  StartDaemon("", kTenfold);
  ASSERT_TRUE(BoardHas("event unplug", milliseconds(15000)));
  ASSERT_TRUE(BoardHas("rx CMD_TIMER_INIT", milliseconds(30000)));
  const TransactionProfile& t = timings_.link.read_params;
  const int64_t bound = kUnplugMs + 2 * int64_t{timings_.port_retry_wait_ms} +
                        int64_t{t.attempts} * t.polls * t.poll_pause_ms;
  const int64_t took = BoardTimes("rx CMD_TIMER_INIT").at(0) - BoardTimes("event unplug").at(0);
  EXPECT_LE(took, bound) << "from the unplug to the timer start";
  EXPECT_GE(FindLine(Log(), "VYR COM port lost (COM3)"), 0);
  EXPECT_EQ(CountContaining(board_.Lines(), "event watchdog fired"), 0);
}

/// Holds the board's port open and locked, as another program would.
int HoldPort(const std::string& alias) {
  char target[256] = {};
  if (readlink(alias.c_str(), target, sizeof target - 1) <= 0) return -1;
  const int holder = open(target, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (holder >= 0 && flock(holder, LOCK_EX | LOCK_NB) != 0) {
    close(holder);
    return -1;
  }
  return holder;
}

TEST_F(DaemonScenario, PortHeldByAnotherProcessFailsToOpen) {
  StartBoard();
  const int holder = HoldPort(ports_ + "/COM3");
  ASSERT_GE(holder, 0);
  const auto start = Clock::now();
  StartDaemon("", kTenfold);
  // Five tries a wait apart, then one more wait before the first line.
  ASSERT_TRUE(LogHas("VYR COM port open fail (COM3)", milliseconds(15000)));
  EXPECT_GE(Clock::now() - start, milliseconds(timings_.port_retry_wait_ms * 6 * 9 / 10));
  EXPECT_EQ(FindLine(Log(), "VYR COM port open ok"), -1);
  EXPECT_EQ(CountContaining(board_.Lines(), "rx "), 0);
  close(holder);
  ASSERT_TRUE(LogHas("VYR timer init ok", milliseconds(15000)));
}

// A period of 0 or less, or a stored 2^31..2^32-1 (the unsigned spelling of
// a negative number), makes a life message due at every pass: the board is
// fed, never left to fire.
TEST_F(Scenario, PeriodNotPositiveFeedsTheBoardAtEveryPass) {
  StartBoard();
  for (const char* period : {"-1000", "4294967295", "2147483648", "0"}) {
    SCOPED_TRACE(period);
    std::remove(log_.c_str());
    const size_t before = board_.Lines().size();
    Child daemon;
    StartService(std::string("life_beakon_period_ms = ") + period + "\n", {}, -1, &daemon);
    ASSERT_TRUE(LogHas("Life message send ok", milliseconds(15000), 5));
    auto lines = board_.Lines();
    EXPECT_GE(CountContaining({lines.begin() + before, lines.end()}, "rx CMD_TIMER_RESET"), 5);
    EXPECT_EQ(CountContaining(lines, "event watchdog fired"), 0);
    EXPECT_EQ(CountContaining(Log(), "is not positive"), 1);
    StopService(&daemon);
  }
}

// A stop may come at any point of a reconnect: while the receive thread is
// being replaced, while a new one starts, in an identification, or between
// two attempts to open a port that another process holds. Each ends with
// the timer stop sequence done, every thread ended in time and "Service
// stopped" as the last line. The daemon and its link run kFaster times
// faster; the stop's offsets, given on the product's clock, shrink alike.
class StopDuringReconnect : public DaemonScenario {
 protected:
  /// `offset` on the product's clock, on the scenario's.
  static milliseconds Scaled(int offset_ms) { return milliseconds(offset_ms / kFaster); }

  // Starts the daemon, waits for `event` in the log, then stops it
  // `offset` later: the offset places the stop, it waits for nothing.
  void StopAfter(const std::string& settings, const std::string& event, milliseconds offset) {
    SCOPED_TRACE(event + " + " + std::to_string(offset.count()) + " ms");
    std::remove(log_.c_str());
    StartDaemon(settings, FasterTimings());
    ASSERT_TRUE(LogHas(event, milliseconds(20000)));
    std::this_thread::sleep_until(Clock::now() + offset);
    StopDaemon();
    auto log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().ends_with(" - Service stopped")) << log.back();
    EXPECT_EQ(CountContaining(log, "Service stopped"), 1);
  }
};

// Where the stop comes on a silent board: `offset_ms` (on the product's
// clock) after `event`.
struct SilentStop {
  const char* name;
  const char* event;
  int offset_ms;
};
void PrintTo(const SilentStop& c, std::ostream* os) { *os << c.name; }

class SilentBoardStop : public StopDuringReconnect,
                        public ::testing::WithParamInterface<SilentStop> {};

TEST_P(SilentBoardStop, EndsCleanly) {
  StartBoard({"--silent"});
  StopAfter("", GetParam().event, Scaled(GetParam().offset_ms));
}

INSTANTIATE_TEST_SUITE_P(StopPoints, SilentBoardStop,
                         ::testing::Values(SilentStop{"VersionFail0", "VYR version fail", 0},
                                           SilentStop{"VersionFail200", "VYR version fail", 200},
                                           SilentStop{"VersionFail400", "VYR version fail", 400},
                                           SilentStop{"VersionFail600", "VYR version fail", 600},
                                           SilentStop{"VersionFail1200", "VYR version fail", 1200},
                                           SilentStop{"PortOpen0", "VYR COM port open ok", 0},
                                           SilentStop{"PortOpen50", "VYR COM port open ok", 50},
                                           SilentStop{"PortOpen300", "VYR COM port open ok", 300}),
                         [](const auto& info) { return std::string(info.param.name); });

// Between two attempts to open a port that another process holds: the stop
// ends the wait at once, whichever attempt it comes in.
TEST_F(DaemonScenario, StopBetweenAttemptsToOpenAHeldPort) {
  StartBoard();
  const int holder = HoldPort(ports_ + "/COM3");
  ASSERT_GE(holder, 0);
  for (int ms : {0, 30, 530}) {
    SCOPED_TRACE("stop + " + std::to_string(ms) + " ms");
    std::remove(log_.c_str());
    StartDaemon("", kTenfold);
    ASSERT_TRUE(LogHas("Service started", milliseconds(5000)));
    std::this_thread::sleep_until(Clock::now() + milliseconds(ms));  // places the stop
    const auto stop = Clock::now();
    StopDaemon();
    EXPECT_LT(Clock::now() - stop, milliseconds(1000));
    auto log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().ends_with(" - Service stopped")) << log.back();
    EXPECT_EQ(CountContaining(log, "Service stopped"), 1);
  }
  close(holder);
}

// A board that stops answering while the service feeds it, its port then
// still opening or no longer: the stop comes during the reconnects that
// follow the failed life message, while the old receive thread is replaced.
// Whether the port still opens after the board fell silent, and where the
// stop comes: `offset_ms` (on the product's clock) after the failed life
// message.
struct SilentWhileFedStop {
  const char* name;
  bool reopen_fails;
  int offset_ms;
};
void PrintTo(const SilentWhileFedStop& c, std::ostream* os) { *os << c.name; }

class BoardFallsSilentWhileFed : public StopDuringReconnect,
                                 public ::testing::WithParamInterface<SilentWhileFedStop> {};

TEST_P(BoardFallsSilentWhileFed, StopEndsCleanly) {
  StartBoard();
  const std::string alias = ports_ + "/COM3";
  char target[256] = {};
  ASSERT_GT(readlink(alias.c_str(), target, sizeof target - 1), 0);
  const std::string not_a_port = dir_ / "not-a-port";
  WriteFile(not_a_port, "");
  StartDaemon("life_beakon_period_ms = 300\n", FasterTimings());
  ASSERT_TRUE(LogHas("Life message send ok", milliseconds(15000)));
  if (GetParam().reopen_fails) {
    unlink(alias.c_str());
    ASSERT_EQ(symlink(not_a_port.c_str(), alias.c_str()), 0);
  }
  board_.SendLine("silent on");
  ASSERT_TRUE(LogHas("Life message send fail", milliseconds(10000)));
  std::this_thread::sleep_until(Clock::now() + Scaled(GetParam().offset_ms));  // places the stop
  StopDaemon();
  auto log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().ends_with(" - Service stopped")) << log.back();
}

INSTANTIATE_TEST_SUITE_P(StopPoints, BoardFallsSilentWhileFed,
                         ::testing::Values(SilentWhileFedStop{"ReopenWorks0", false, 0},
                                           SilentWhileFedStop{"ReopenWorks300", false, 300},
                                           SilentWhileFedStop{"ReopenWorks1000", false, 1000},
                                           SilentWhileFedStop{"ReopenFails0", true, 0},
                                           SilentWhileFedStop{"ReopenFails300", true, 300},
                                           SilentWhileFedStop{"ReopenFails1000", true, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reset requests come from the monitor: a check address that can never
// answer (0.0.0.0 is refused without sending anything) fails every cycle.
constexpr const char* kFailingChecks =
    "wait_time_after_start_s = 1\n"
    "check_addr_count = 1\n"
    "check_addr_0 = \"ICMP - 0.0.0.0\"\n"
    "check_ok_period_s = 600\n"
    "check_fail_period_s = 600\n"
    "check_fail_loop_count = 0\n";

TEST_F(Scenario, RequestRaisedWhileDisconnectedIsCarriedOutAfterTimerInit) {
  StartBoard({"--silent"});
  StartService(std::string(kFailingChecks) + "reset_modem = true\n");
  ASSERT_TRUE(LogHas("ping fail", milliseconds(15000)));
  ASSERT_TRUE(LogHas("VYR version fail", milliseconds(15000)));
  EXPECT_EQ(FindLine(Log(), "modem reset ok"), -1);
  board_.SendLine("silent off");
  ASSERT_TRUE(LogHas("modem reset ok", milliseconds(20000)));
  auto log = Log();
  EXPECT_LT(FindLine(log, "VYR timer init ok"), FindLine(log, "modem reset ok"));
  auto lines = board_.Lines();
  EXPECT_LT(FindLine(lines, "rx CMD_TIMER_INIT"), FindLine(lines, "rx CMD_MODEM_RESET"));
  StopService();
}

TEST_F(DaemonScenario, BothRequestsInOnePassModemFirstThenPcAfterItsWait) {
  StartBoard();
  StartDaemon(std::string(kFailingChecks) +
                  "reset_modem = true\nreset_comp = true\n"
                  "check_fail_loop_count_before_reset_comp = 0\n",
              kTenfold);
  ASSERT_TRUE(BoardHas("rx CMD_PC_RESET", milliseconds(20000)));
  auto log = Log();
  int modem = FindLine(log, "modem reset ok");
  int pc = FindLine(log, "reset pc ok");
  ASSERT_GE(modem, 0);
  EXPECT_LT(modem, pc);
  auto modem_at = BoardTimes("rx CMD_MODEM_RESET");
  auto pc_at = BoardTimes("rx CMD_PC_RESET");
  ASSERT_EQ(modem_at.size(), 1u);
  ASSERT_EQ(pc_at.size(), 1u);
  EXPECT_GE(pc_at[0] - modem_at[0], timings_.pc_reset_wait_ms);
}

}  // namespace
}  // namespace vyr::test
