// The real vyr_lumoctl process against simulated boards, with a fake systemd
// on a private bus standing in for the daemon's unit.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/file.h"
#include "platform/service_control.h"
#include "platform/settings_store.h"
#include "platform/stop_record.h"
#include "tests/support/linux/board_ports.h"
#include "tests/support/linux/dbus_test_bus.h"
#include "tests/support/linux/processes.h"

namespace vyr::cli {
namespace {

using test::BoardPortsTest;

using test::milliseconds;

const std::string kLumoctl = std::string(VYR_BIN_DIR) + "/vyr_lumoctl";
const std::string kGuard = std::string(VYR_BIN_DIR) + "/vyr_lumo_guard";

class LumoctlTest : public test::BoardPortsTest {
 protected:
  /// Runs vyr_lumoctl to its end; its exit status. `answer` goes to its input.
  int Run(std::vector<std::string> args, const std::string& answer = "") {
    args.insert(args.begin(), kLumoctl);
    tool_ = std::make_unique<test::Child>();
    EXPECT_TRUE(tool_->Start(args, Env()));
    if (!answer.empty()) tool_->SendLine(answer);
    return tool_->Wait(milliseconds(60000));
  }

  std::map<std::string, std::string> Env() const {
    return {{"VYR_LUMO_PORTS", ports_},
            {"VYR_LUMO_SETTINGS", settings_},
            {"VYR_LUMO_RUNTIME_DIR", dir_.path()},
            {"DBUS_SYSTEM_BUS_ADDRESS", bus_address_},
            {"VYR_LUMO_JOURNAL_SOCKET", dir_ / "journal.socket"}};
  }

  std::vector<std::string> Output() { return tool_->Lines(); }
  bool Printed(const std::string& text) { return test::FindLine(Output(), text) >= 0; }

  // No bus at this address: the daemon reads as not running.
  std::string bus_address_ = "unix:path=/nonexistent/vyr_lumoctl_test_bus";
  std::unique_ptr<test::Child> tool_;
};

TEST_F(LumoctlTest, FindTriesFromTheLastPortAndSavesTheFoundOne) {
  AddSilentPort("COM1");
  AddSilentPort("COM2");
  StartBoard("COM3");
  AddSilentPort("COM4");
  ASSERT_EQ(Run({"find", "--save"}), 0);
  const auto out = Output();
  const int com4 = test::FindLine(out, "Trying COM4");
  ASSERT_GE(com4, 0);
  EXPECT_GT(test::FindLine(out, "COM4: no answer"), com4);
  EXPECT_GT(test::FindLine(out, "COM3: found VYR Lumo v2.3.1"), com4);
  EXPECT_FALSE(Printed("Trying COM1"));
  EXPECT_FALSE(Printed("Trying COM2"));
  SettingsStore store;
  ASSERT_TRUE(store.Open(settings_));
  EXPECT_EQ(store.Read("vyr_com_port")->text, "COM3");
  EXPECT_TRUE(PortFree("COM3"));
}

TEST_F(LumoctlTest, FindWithoutABoardFails) {
  StartBoard("COM1");
  AddSilentPort("COM5");
  EXPECT_EQ(Run({"find", "--save"}), 1);
  EXPECT_TRUE(Printed("no board found"));
  EXPECT_FALSE(FileExists(settings_));
}

TEST_F(LumoctlTest, ShowPrintsTheBoardOfTheSettingsPort) {
  test::WriteFile(settings_, "vyr_com_port = \"COM3\"\n");
  StartBoard("COM3", {"--watchdog-period", "600", "--modem-width", "10", "--pc-width", "100",
                      "--start-delay", "300", "--with-pc", "1"});
  ASSERT_EQ(Run({"show"}), 0);
  for (const char* line : {"Board: VYR Lumo v2.3.1", "Supported: yes", "Watchdog period: 600 s",
                           "Modem reset width: 10 s", "PC reset width: 3000 ms",
                           "Modem reset with the PC: yes", "Automatic start delay: 300 s"})
    EXPECT_TRUE(Printed(line)) << line;
}

TEST_F(LumoctlTest, ShowTellsAnUnsupportedVersion) {
  StartBoard("COM3", {"--unsupported-version"});
  ASSERT_EQ(Run({"show", "--port", "COM3"}), 0);
  EXPECT_TRUE(Printed("Board: VYR Lumo v0.1.0"));
  EXPECT_TRUE(Printed("Supported: no"));
  EXPECT_TRUE(Printed("Automatic start delay: off"));
}

TEST_F(LumoctlTest, SetWritesTheGivenValuesKeepsTheOthersAndReadsBack) {
  StartBoard("COM3",
             {"--params-file", dir_ / "board.params", "--modem-width", "10", "--with-pc", "1"});
  ASSERT_EQ(Run({"set", "--port", "COM3", "period=181", "pc-width-ms=75", "start-delay=65534"}), 0);
  EXPECT_TRUE(BoardHas("COM3",
                       "rx CMD_WRITE_PARAMS start_delay=65534 period=181 pc_width=2 "
                       "modem_width=10 with_pc=1"));
  EXPECT_TRUE(Printed("Watchdog period: 181 s"));
  EXPECT_TRUE(Printed("PC reset width: 60 ms"));
  SettingsStore store;
  ASSERT_TRUE(store.Open(settings_));
  EXPECT_EQ(store.Read("life_beakon_period_ms")->integer, 60000);
  EXPECT_NE(ReadFile(dir_ / "board.params").value_or("").find("period=181"), std::string::npos);
  // The reads after the write came from the board's stored values.
  ASSERT_EQ(Run({"set", "--port", "COM3", "period=60", "start-delay=off", "modem-with-pc=no"}), 0);
  EXPECT_TRUE(Printed("Automatic start delay: off"));
  ASSERT_TRUE(store.Open(settings_));
  EXPECT_EQ(store.Read("life_beakon_period_ms")->integer, 20000);
}

TEST_F(LumoctlTest, BadUsageAndValuesOutOfRangeExitTwoAndTouchNothing) {
  StartBoard("COM3");
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"set", "--port", "COM3", "period=0"}, "period=0 is out of range 1..65535"},
      {{"set", "--port", "COM3", "period=65536"}, "period=65536 is out of range 1..65535"},
      {{"set", "--port", "COM3", "pc-width-ms=-1"}, "out of range 0..7650"},
      {{"set", "--port", "COM3", "period=60", "pc-width-ms=7651"}, "out of range 0..7650"},
      {{"set", "--port", "COM3", "start-delay=65535"}, "out of range 0..65534"},
      {{"set", "--port", "COM3", "modem-width=256"}, "out of range 0..255"},
      {{"set", "--port", "COM3", "period=1O"}, "not a whole number"},
      {{"set", "--port", "COM3", "modem-with-pc=maybe"}, "yes or no"},
      {{"set", "--port", "COM3", "colour=red"}, "unknown parameter"},
      {{"set", "--port", "COM3"}, "at least one"},
      {{"send", "--port", "COM3", "self-destruct"}, "unknown test command"},
      {{"show"}, "no port"},
      {{"frobnicate"}, "unknown command"},
      {{}, "no command"},
      {{"show", "--port"}, "needs a port name"},
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(Run(args), 2) << message;
    EXPECT_TRUE(Printed(message)) << message;
  }
  EXPECT_FALSE(FileExists(settings_));
  EXPECT_EQ(BoardCount("COM3", "rx "), 0);
}

TEST_F(LumoctlTest, HelpDescribesCommandsAndExitStatus) {
  ASSERT_EQ(Run({"--help"}), 0);
  for (const char* text : {"find [--save]", "show [--port NAME]", "modem-with-pc=yes|no",
                           "pc-reset", "--yes", "Exit status: 0"})
    EXPECT_TRUE(Printed(text)) << text;
}

// Each command's way to the board is the board session's (its tests); here
// the tool's report of an acknowledged and an unacknowledged one.
TEST_F(LumoctlTest, SendReportsWhetherTheBoardAcknowledged) {
  StartBoard("COM3");
  ASSERT_EQ(Run({"send", "--port", "COM3", "timer-stop"}), 0);
  EXPECT_TRUE(Printed("timer-stop: acknowledged by the board on COM3"));
  EXPECT_EQ(BoardCount("COM3", "rx CMD_TIMER_STOP"), 1);
  boards_["COM3"]->SendLine("wrong-ack on");
  EXPECT_EQ(Run({"send", "--port", "COM3", "timer-reset"}), 1);
  EXPECT_TRUE(Printed("not acknowledged"));
}

// With the daemon not running, nothing feeds a watchdog that timer-init
// starts: the board would reset the PC one period later.
TEST_F(LumoctlTest, TimerInitWithNothingToFeedTheBoardAsksFirst) {
  StartBoard("COM3", {"--watchdog-period", "240"});
  EXPECT_EQ(Run({"send", "--port", "COM3", "timer-init"}, "n"), 1);
  EXPECT_TRUE(Printed("the board resets this PC in 240 s"));
  EXPECT_TRUE(Printed("timer-init not sent"));
  EXPECT_EQ(BoardCount("COM3", "rx CMD_TIMER_INIT"), 0);
  EXPECT_EQ(Run({"send", "--port", "COM3", "timer-init"}, "y"), 0);
  EXPECT_EQ(BoardCount("COM3", "rx CMD_TIMER_INIT"), 1);
  EXPECT_EQ(Run({"send", "--port", "COM3", "--yes", "timer-init"}), 0);
  EXPECT_FALSE(Printed("resets this PC"));
  EXPECT_EQ(BoardCount("COM3", "rx CMD_TIMER_INIT"), 2);
}

// A record from a noisy line must never reach the board in the fields the
// user did not name: only a record read twice alike is used.
TEST_F(LumoctlTest, SetWritesOnlyValuesReadTwiceAlike) {
  StartBoard("COM3", {"--watchdog-period", "60", "--modem-width", "10", "--noisy-reads", "1"});
  EXPECT_EQ(Run({"set", "--port", "COM3", "period=90"}), 1);
  EXPECT_TRUE(Printed("did not read the same twice in a row"));
  EXPECT_EQ(BoardCount("COM3", "rx CMD_WRITE_PARAMS"), 0);
  EXPECT_FALSE(FileExists(settings_));

  // Now and then a noisy report: two in a row still agree.
  boards_["COM3"]->SendLine("noisy-reads 3");
  ASSERT_EQ(Run({"set", "--port", "COM3", "period=90"}), 0);
  const int writing = test::FindLine(Output(), "Writing to the board on COM3:");
  ASSERT_GE(writing, 0);
  EXPECT_GT(test::FindLine(Output(), "Modem reset width: 10 s"), writing);
  EXPECT_GT(test::FindLine(Output(), "Stored life_beakon_period_ms"), writing);
  EXPECT_EQ(BoardCount("COM3",
                       "rx CMD_WRITE_PARAMS start_delay=65535 period=90 pc_width=10 "
                       "modem_width=10 with_pc=0"),
            1);
}

TEST_F(LumoctlTest, PcResetAsksFirst) {
  StartBoard("COM3");
  EXPECT_EQ(Run({"send", "--port", "COM3", "pc-reset"}, "n"), 1);
  EXPECT_TRUE(Printed("pc-reset not sent"));
  EXPECT_EQ(Run({"send", "--port", "COM3", "pc-reset"}, "y"), 0);
  EXPECT_EQ(BoardCount("COM3", "rx CMD_PC_RESET"), 1);
}

TEST_F(LumoctlTest, PortHeldByAnotherProcessIsReportedBusy) {
  StartBoard("COM3");
  // This test process holds the port, as the daemon would.
  TComPort mine;
  ASSERT_TRUE(mine.Open(9600, "COM3"));
  EXPECT_EQ(Run({"show", "--port", "COM3"}), 1);
  EXPECT_TRUE(Printed("port COM3 is busy"));
  EXPECT_EQ(Run({"show", "--port", "COM9"}), 1);
  EXPECT_TRUE(Printed("port COM9 is not listed"));
}

class LumoctlDaemonTest : public LumoctlTest {
 protected:
  void SetUp() override {
    LumoctlTest::SetUp();
    QString why;
    if (!bus_.Start(&why) || !bus_.StartFakeSystemd(kUnit, QStringLiteral("inactive"), &why)) {
      GTEST_SKIP() << "no private D-Bus with a fake systemd: " << why.toStdString();
    }
    bus_address_ = bus_.address().toStdString();
  }

  void SetUnitState(const char* state) {
    ASSERT_EQ(bus_.SetUnitState(kUnit, QString::fromLatin1(state)).toStdString(), "");
  }

  ServiceState UnitState() {
    return ServiceControl(kDaemonServiceName, bus_.address().toStdString()).QueryState();
  }

  test::TestBus bus_;
  const QString kUnit = QStringLiteral("vyr_lumo_service.service");
};

TEST_F(LumoctlDaemonTest, RunningDaemonIsStoppedForTheRunAndStartedAgain) {
  StartBoard("COM3");
  SetUnitState("active");
  ASSERT_EQ(Run({"show", "--port", "COM3"}), 0);
  const int stopped = test::FindLine(Output(), "Stopped vyr_lumo_service");
  ASSERT_GE(stopped, 0);
  EXPECT_GT(test::FindLine(Output(), "Port: COM3"), stopped);
  EXPECT_GT(test::FindLine(Output(), "Started vyr_lumo_service again"), stopped);
  EXPECT_EQ(UnitState(), ServiceState::kRunning);
}

TEST_F(LumoctlDaemonTest, TimerInitIsSentWithoutAskingWhenTheDaemonWillFeedTheBoard) {
  StartBoard("COM3");
  SetUnitState("active");
  ASSERT_EQ(Run({"send", "--port", "COM3", "timer-init"}), 0);
  EXPECT_FALSE(Printed("resets this PC"));
  EXPECT_EQ(BoardCount("COM3", "rx CMD_TIMER_INIT"), 1);
  EXPECT_TRUE(Printed("Started vyr_lumo_service again"));
}

TEST_F(LumoctlDaemonTest, StoppedDaemonIsLeftStoppedEvenWhenTheRunFails) {
  SetUnitState("inactive");
  AddSilentPort("COM4");
  EXPECT_EQ(Run({"find"}), 1);
  EXPECT_FALSE(Printed("vyr_lumo_service"));
  EXPECT_EQ(UnitState(), ServiceState::kStopped);
  // A running one comes back after a failed run as well.
  SetUnitState("active");
  EXPECT_EQ(Run({"find"}), 1);
  EXPECT_TRUE(Printed("Started vyr_lumo_service again"));
  EXPECT_EQ(UnitState(), ServiceState::kRunning);
}

TEST_F(LumoctlDaemonTest, EverySignalThatCanBeTakenReleasesThePortAndStartsTheDaemonAgain) {
  StartBoard("COM3", {"--silent"});
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGRTMIN + 1}) {
    SCOPED_TRACE(strsignal(sig));
    SetUnitState("active");
    const int identified = BoardCount("COM3", "rx CMD_IDENTIFY");
    tool_ = std::make_unique<test::Child>();
    ASSERT_TRUE(tool_->Start({kLumoctl, "show", "--port", "COM3"}, Env()));
    ASSERT_TRUE(BoardHas("COM3", "rx CMD_IDENTIFY", milliseconds(5000), identified + 1));
    tool_->Signal(sig);
    EXPECT_EQ(tool_->Wait(milliseconds(5000)), 1);
    EXPECT_TRUE(Printed("interrupted"));
    EXPECT_TRUE(Printed("Started vyr_lumo_service again"));
    EXPECT_EQ(UnitState(), ServiceState::kRunning);
    EXPECT_TRUE(PortFree("COM3"));
    EXPECT_FALSE(FileExists(dir_ / "vyr_lumo_service.stopped")) << "the stop is over";
  }
}

TEST_F(LumoctlDaemonTest, OutputIntoAPipeThatCloses) {
  // The reader takes the first line and goes; the search goes on to its end.
  for (const char* name : {"COM1", "COM2", "COM4", "COM5"}) AddSilentPort(name);
  SetUnitState("active");
  tool_ = std::make_unique<test::Child>();
  ASSERT_TRUE(tool_->Start({"/bin/sh", "-c", "\"$0\" find | head -1", kLumoctl}, Env()));
  EXPECT_EQ(tool_->Wait(milliseconds(30000)), 0);
  EXPECT_TRUE(Printed("Listed ports: COM1 COM2 COM4 COM5"));
  EXPECT_FALSE(Printed("Trying")) << "only the first line was read";
  EXPECT_TRUE(Printed("no board found"));
  EXPECT_TRUE(Printed("Started vyr_lumo_service again"));
  EXPECT_EQ(UnitState(), ServiceState::kRunning);
}

// Whenever the tool dies, its guardian starts the service again: before the
// stop took effect, while it is pending, while the board is read, while it
// is written, at the prompt with the port held.
TEST_F(LumoctlDaemonTest, AKilledRunLeavesTheServiceRunningAgainWithinTheBound) {
  StartBoard("COM3", {"--silent"});
  StartBoard("COM4");
  const std::string record = dir_ / "vyr_lumo_service.stopped";
  struct Stage {
    const char* name;
    std::vector<std::string> args;
    const char* stop_leaves;  // the unit's state after StopUnit
    const char* board;        // the board whose line marks the stage; none:
    const char* line;         // the stage is the unit's state or the record
  };
  const Stage stages[] = {
      {"before the stop took effect", {"show", "--port", "COM4"}, "active", nullptr, nullptr},
      {"during a pending stop", {"show", "--port", "COM4"}, "deactivating", nullptr, nullptr},
      {"during a read", {"show", "--port", "COM3"}, "inactive", "COM3", "rx CMD_IDENTIFY"},
      {"during a write",
       {"set", "--port", "COM4", "period=90"},
       "inactive",
       "COM4",
       "rx CMD_WRITE_PARAMS"},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    ASSERT_EQ(bus_.HangUnitMethod(QStringLiteral("StopUnit"), kUnit,
                                  QString::fromLatin1(stage.stop_leaves))
                  .toStdString(),
              "");
    SetUnitState("active");
    const int seen = stage.board != nullptr ? BoardCount(stage.board, stage.line) : 0;
    std::vector<std::string> argv = stage.args;
    argv.insert(argv.begin(), kLumoctl);
    tool_ = std::make_unique<test::Child>();
    ASSERT_TRUE(tool_->Start(argv, Env()));
    if (stage.board != nullptr) {
      ASSERT_TRUE(BoardHas(stage.board, stage.line, milliseconds(10000), seen + 1));
    } else if (std::string(stage.stop_leaves) == "active") {
      ASSERT_TRUE(test::WaitUntil([&] { return FileExists(record); }));
    } else {
      ASSERT_TRUE(test::WaitUntil([&] { return UnitState() == ServiceState::kPending; }));
    }
    tool_->Signal(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(tool_->Wait(milliseconds(5000)), 128 + SIGKILL);
    EXPECT_TRUE(test::WaitUntil(
        [&] { return UnitState() == ServiceState::kRunning && !FileExists(record); },
        milliseconds(10000)))
        << "the service is " << static_cast<int>(UnitState());
    std::fprintf(stderr, "%s: running again %lld ms after the kill\n", stage.name,
                 static_cast<long long>(std::chrono::duration_cast<milliseconds>(
                                            std::chrono::steady_clock::now() - killed)
                                            .count()));
    // The lock goes with the guardian: the next run has the board.
    ASSERT_EQ(bus_.HangUnitMethod(QStringLiteral("StopUnit"), kUnit, QStringLiteral("inactive"))
                  .toStdString(),
              "");
    ASSERT_EQ(Run({"show", "--wait", "--port", "COM4"}), 0);
    EXPECT_TRUE(Printed("Started vyr_lumo_service again"));
  }
}

// The journal as the tool's guardian writes to it: a datagram socket at the
// place the tools are given, each datagram one entry.
class JournalSocket {
 public:
  explicit JournalSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    bound_ = fd_ >= 0 && path.size() < sizeof addr.sun_path &&
             ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~JournalSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  /// The next entry's MESSAGE field, or "" when none came within `timeout`.
  std::string NextMessage(milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return {};
    const std::string entry(buf, static_cast<size_t>(n));
    const size_t at = entry.find("MESSAGE=");
    if (at == std::string::npos) return {};
    return entry.substr(at + 8, entry.find('\n', at) - at - 8);
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Whatever else holds the board's lock the moment a pausing run dies (here a
// lock waited for in this process, which the system grants it before the
// guardian even hears of the death), the service runs again within the
// bound: the guardian waits for the lock only briefly, then starts the
// service without it and says so in the system's log. A start that fails is
// said there too, with why the service stays stopped.
TEST_F(LumoctlDaemonTest, ALockHeldByAnotherProcessKeepsTheServiceStoppedOnlyBriefly) {
  JournalSocket journal(dir_ / "journal.socket");
  ASSERT_TRUE(journal.bound()) << std::strerror(errno);
  StartBoard("COM3", {"--silent"});
  const std::string record = dir_ / "vyr_lumo_service.stopped";
  const std::string lock = dir_ / "vyr_lumo_service.board.lock";
  // Where the service's start fails, the guardian says so as well.
  for (const char* start_leaves : {"active", "failed"}) {
    SCOPED_TRACE(start_leaves);
    ASSERT_EQ(
        bus_.HangUnitMethod(QStringLiteral("StartUnit"), kUnit, QString::fromLatin1(start_leaves))
            .toStdString(),
        "");
    SetUnitState("active");
    const int identified = BoardCount("COM3", "rx CMD_IDENTIFY");
    tool_ = std::make_unique<test::Child>();
    ASSERT_TRUE(tool_->Start({kLumoctl, "show", "--port", "COM3"}, Env()));
    ASSERT_TRUE(BoardHas("COM3", "rx CMD_IDENTIFY", milliseconds(10000), identified + 1));
    ASSERT_EQ(UnitState(), ServiceState::kStopped);

    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The guardian is held still until this test has the lock: a lock let
    // go is not handed to the process queued for it, so the guardian's
    // looks could win it first.
    std::vector<pid_t> guardians;
    const std::string holder = std::string(1, '\0') + std::to_string(tool_->pid()) + '\0';
    for (pid_t pid : test::ProcessesOf(kGuard))
      if (ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("").find(holder) !=
          std::string::npos)
        guardians.push_back(pid);
    EXPECT_EQ(guardians.size(), 1u);
    for (pid_t pid : guardians) ::kill(pid, SIGSTOP);
    std::atomic<bool> locked{false};
    std::thread waiter([&] { locked = ::flock(fd, LOCK_EX) == 0; });
    tool_->Signal(SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(tool_->Wait(milliseconds(5000)), 128 + SIGKILL);
    waiter.join();
    for (pid_t pid : guardians) ::kill(pid, SIGCONT);
    ASSERT_TRUE(locked.load());
    ASSERT_TRUE(FileExists(record)) << "the guardian took the lock first";
    const bool starts = std::string(start_leaves) == "active";
    if (starts) {
      // The record goes once the service runs. (The fake manager is asked
      // only then: asked every few ms for seconds it falls behind.)
      EXPECT_TRUE(test::WaitUntil([&] { return !FileExists(record); }, milliseconds(10000)));
      EXPECT_EQ(UnitState(), ServiceState::kRunning);
      const auto after =
          std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - killed)
              .count();
      EXPECT_LT(after, 10000);
      std::fprintf(stderr, "lock held elsewhere: running again %lld ms after the kill\n",
                   static_cast<long long>(after));
    }
    const std::string left = "vyr_lumo_guard: process " + std::to_string(tool_->pid()) +
                             " left vyr_lumo_service stopped";
    const std::string said = journal.NextMessage(milliseconds(10000));
    EXPECT_EQ(said.rfind(left + "; starting it without the board's lock: the board's lock is "
                                "still held by ",
                         0),
              0u)
        << said;
    EXPECT_NE(said.find("still held by process " + std::to_string(::getpid()) +
                        " 3 s after process " + std::to_string(tool_->pid()) + " ended"),
              std::string::npos)
        << said;
    if (!starts) {
      const std::string next = journal.NextMessage(milliseconds(10000));
      EXPECT_EQ(next.rfind(left + ", and it cannot be started again: ", 0), 0u) << next;
      EXPECT_NE(next.find("it stays stopped, and the board is not fed"), std::string::npos) << next;
    }
    ::close(fd);
  }
}

// A stop whose maker and guardian have both gone (a record found beside a
// stopped service) is taken over by the next run, which names the maker
// rightly: a pid that has ended, one that a later process has been given,
// and a zombie, which runs no more.
TEST_F(LumoctlDaemonTest, StopOfAGoneProcessIsTakenOverAndItsMakerNamedRightly) {
  StartBoard("COM4");
  const std::string record = dir_ / "vyr_lumo_service.stopped";
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_TRUE(test::WaitUntil([&] { return ProcessStartTime(zombie) == 0; }));
  test::Child ended;
  ASSERT_TRUE(ended.Start({"/bin/true"}));
  const pid_t ended_pid = ended.pid();
  ASSERT_EQ(ended.Wait(milliseconds(5000)), 0);
  const std::pair<std::string, std::string> cases[] = {
      {std::to_string(ended_pid) + " 12345\n",
       "left stopped by process " + std::to_string(ended_pid) + ", which has ended"},
      {std::to_string(::getpid()) + " 12345\n",
       "left stopped by an earlier process " + std::to_string(::getpid()) + ", which has ended"},
      {std::to_string(zombie) + " " + std::to_string(12345) + "\n",
       "left stopped by process " + std::to_string(zombie) + ", which has ended"},
  };
  for (const auto& [text, said] : cases) {
    SCOPED_TRACE(said);
    SetUnitState("inactive");
    test::WriteFile(record, text);
    ASSERT_EQ(Run({"show", "--port", "COM4"}), 0);
    const int taken = test::FindLine(Output(), said);
    ASSERT_GE(taken, 0);
    EXPECT_GT(test::FindLine(Output(), "Started vyr_lumo_service again"), taken);
    EXPECT_EQ(UnitState(), ServiceState::kRunning);
    EXPECT_FALSE(FileExists(record));
  }
  ::waitpid(zombie, nullptr, 0);
}

// One user of the board at a time: a second run is told who holds it and
// since when, and refuses, or with --wait waits; its stop follows the first
// run's start.
TEST_F(LumoctlDaemonTest, ASecondRunRefusesOrWaitsWhileTheFirstHoldsTheBoard) {
  StartBoard("COM3", {"--silent"});
  StartBoard("COM4");
  SetUnitState("active");
  test::Child first;
  ASSERT_TRUE(first.Start({kLumoctl, "show", "--port", "COM3"}, Env()));
  ASSERT_TRUE(BoardHas("COM3", "rx CMD_IDENTIFY"));

  EXPECT_EQ(Run({"show", "--port", "COM4"}), 1);
  EXPECT_TRUE(Printed("the board is in use by process " + std::to_string(first.pid()) +
                      " (vyr_lumoctl show) since "));
  EXPECT_TRUE(Printed("give --wait"));
  EXPECT_FALSE(Printed("Stopped vyr_lumo_service"));
  EXPECT_EQ(BoardCount("COM4", "rx "), 0);

  tool_ = std::make_unique<test::Child>();
  ASSERT_TRUE(tool_->Start({kLumoctl, "show", "--wait", "--port", "COM4"}, Env()));
  ASSERT_GE(
      tool_->WaitForLine("Waiting for process " + std::to_string(first.pid()), milliseconds(5000)),
      0);
  EXPECT_EQ(BoardCount("COM4", "rx "), 0);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(milliseconds(5000)), 1);
  EXPECT_EQ(tool_->Wait(milliseconds(20000)), 0);
  EXPECT_TRUE(Printed("Stopped vyr_lumo_service while the port is in use."));
  EXPECT_TRUE(Printed("Board: VYR Lumo v2.3.1"));
  EXPECT_TRUE(Printed("Started vyr_lumo_service again."));
  EXPECT_EQ(UnitState(), ServiceState::kRunning);
}

// A holder writes its line just after it has taken the lock: a run that
// finds the lock held before the line is there looks again and names the
// holder all the same. Here this test holds the lock and writes its line
// only once the run has read the file and found it empty.
TEST_F(LumoctlDaemonTest, ARefusedRunNamesAHolderWhoseLineComesLate) {
  StartBoard("COM4");
  const std::string lock = dir_ / "vyr_lumo_service.board.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, lock.c_str(), IN_CLOSE_NOWRITE), 0);
  tool_ = std::make_unique<test::Child>();
  ASSERT_TRUE(tool_->Start({kLumoctl, "show", "--port", "COM4"}, Env()));
  // The run's read of the lock's text ends with a close of a file opened
  // for reading.
  pollfd p{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the run never read the lock";
  const std::string line = std::to_string(::getpid()) + " 1700000000 the late holder\n";
  ASSERT_EQ(::pwrite(fd, line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(tool_->Wait(milliseconds(10000)), 1);
  EXPECT_TRUE(Printed("the board is in use by process " + std::to_string(::getpid()) +
                      " (the late holder) since "));
  EXPECT_FALSE(Printed("another process"));
  ::close(watch);

  // A holder that never writes a line (no user of the board) is named by
  // the system's account of the lock, after that second.
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  EXPECT_EQ(Run({"show", "--port", "COM4"}), 1);
  EXPECT_TRUE(Printed("the board is in use by process " + std::to_string(::getpid()) +
                      "; run again later"));
  EXPECT_EQ(BoardCount("COM4", "rx "), 0);
  ::close(fd);
}

// A stop that cannot be recorded is not made, and the run says why.
TEST_F(LumoctlDaemonTest, AStopThatCannotBeRecordedIsNotMade) {
  StartBoard("COM4");
  SetUnitState("active");
  const std::string record = dir_ / "vyr_lumo_service.stopped";
  ASSERT_EQ(::mkdir(record.c_str(), 0755), 0);
  ASSERT_EQ(bus_.HangUnitMethod(QStringLiteral("StopUnit"), kUnit, QStringLiteral("failed"))
                .toStdString(),
            "");
  ASSERT_EQ(Run({"show", "--port", "COM4"}), 0);
  EXPECT_TRUE(
      Printed("vyr_lumo_service is not stopped: cannot record the stop (cannot write " + record));
  EXPECT_FALSE(Printed("Stopped vyr_lumo_service"));
  EXPECT_EQ(UnitState(), ServiceState::kRunning) << "StopUnit was never called";
}

// Interrupted while it waits for the service's stop, a run ends there, with
// the interrupt's own message: the port (still held by the service, here by
// this test) is not tried, the board not touched. The stop still pending is
// its guardian's, which starts the service again once it has ended.
TEST_F(LumoctlDaemonTest, AnInterruptDuringTheStopWaitEndsTheRunWithoutTouchingTheBoard) {
  StartBoard("COM4");
  TComPort held;
  ASSERT_TRUE(held.Open(9600, "COM4"));
  ASSERT_EQ(bus_.HangUnitMethod(QStringLiteral("StopUnit"), kUnit, QStringLiteral("deactivating"))
                .toStdString(),
            "");
  SetUnitState("active");
  tool_ = std::make_unique<test::Child>();
  ASSERT_TRUE(tool_->Start({kLumoctl, "show", "--port", "COM4"}, Env()));
  ASSERT_TRUE(test::WaitUntil([&] { return UnitState() == ServiceState::kPending; }));
  tool_->Signal(SIGTERM);
  EXPECT_EQ(tool_->Wait(milliseconds(5000)), 1);
  EXPECT_TRUE(Printed("vyr_lumoctl: interrupted"));
  EXPECT_FALSE(Printed("is busy"));
  EXPECT_FALSE(Printed("could not stop"));
  EXPECT_FALSE(Printed("no VYR Lumo board answered"));
  EXPECT_EQ(BoardCount("COM4", "rx "), 0);
  // The guardian starts the service again; its start replaces the stop
  // still pending, as the manager's does. (Setting the fake unit's state
  // here would race with that start and could undo it.)
  held.Close();
  EXPECT_TRUE(test::WaitUntil([&] { return UnitState() == ServiceState::kRunning; },
                              milliseconds(10000), milliseconds(100)));
}

// An end signal at a confirmation prompt ends the run in order: nothing is
// sent, the port is free and the lock is let go.
TEST_F(LumoctlDaemonTest, AnEndSignalAtAPromptEndsTheRun) {
  StartBoard("COM4");
  SetUnitState("inactive");
  for (const char* command : {"pc-reset", "timer-init"}) {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(command) + " " + strsignal(sig));
      const int seen = BoardCount("COM4", "rx CMD_IDENTIFY");
      tool_ = std::make_unique<test::Child>();
      ASSERT_TRUE(tool_->Start({kLumoctl, "send", "--port", "COM4", command}, Env()));
      // Its signals are taken once the run's thread is there.
      ASSERT_TRUE(test::WaitUntil([&] {
        std::error_code e;
        const auto tasks = std::filesystem::directory_iterator(
            "/proc/" + std::to_string(tool_->pid()) + "/task", e);
        return !e && std::distance(tasks, std::filesystem::directory_iterator()) >= 2;
      }));
      if (std::string(command) == "timer-init") {
        // Its prompt comes once the port is held and the board known.
        ASSERT_TRUE(BoardHas("COM4", "rx CMD_IDENTIFY", milliseconds(5000), seen + 1));
      }
      tool_->Signal(sig);
      EXPECT_EQ(tool_->Wait(milliseconds(5000)), 1);
      EXPECT_TRUE(Printed("interrupted"));
      EXPECT_EQ(BoardCount("COM4", "rx CMD_TIMER_INIT") + BoardCount("COM4", "rx CMD_PC_RESET"), 0);
      EXPECT_TRUE(PortFree("COM4"));
    }
  }
  ASSERT_EQ(Run({"show", "--port", "COM4"}), 0);
}

}  // namespace
}  // namespace vyr::cli

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
