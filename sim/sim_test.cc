// Drives the real vyr_lumo_sim binary over a real pty with hand-written frames.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/linux/processes.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

const std::string kIdentify = Bytes({'V', 'Y', 'R', 0x01});
const std::string kTimerInit = Bytes({'V', 'Y', 'R', 0x03});
const std::string kTimerReset = Bytes({'V', 'Y', 'R', 0x05});
const std::string kReadParams = Bytes({'V', 'Y', 'R', 0xB1});

/// The simulator as a child process, its output read line by line.
class Sim {
 public:
  Sim(const std::string& port_dir, std::vector<std::string> args) : alias_(port_dir + "/COM3") {
    args.insert(args.begin(), {vyr::test::kSim, "--port-dir", port_dir, "--name", "COM3"});
    child_.Start(args);
  }

  ~Sim() {
    child_.Signal(SIGTERM);
    child_.Wait(milliseconds(5000));
  }

  /// Waits for a line whose message (the part after "] ") starts with `prefix`; the lines
  /// before it are consumed.
  std::optional<std::string> WaitLine(const std::string& prefix,
                                      milliseconds timeout = milliseconds(3000)) {
    const int found = child_.WaitForLineWhere(
        [&](const std::string& line) { return Message(line).rfind(prefix, 0) == 0; }, timeout,
        next_);
    if (found < 0) return std::nullopt;
    next_ = static_cast<size_t>(found) + 1;
    return Message(child_.Lines()[static_cast<size_t>(found)]);
  }

  /// The pty path from the "pty ..." line.
  std::string WaitPty() {
    auto line = WaitLine("pty ");
    return line ? line->substr(4) : "";
  }

  /// Sends a control command and waits for its "ctl" echo.
  bool Control(const std::string& command) {
    child_.SendLine(command);
    return WaitLine("ctl " + command).has_value();
  }

  /// True when a line consumed so far starts with `prefix`.
  bool Saw(const std::string& prefix) const { return Last(prefix).has_value(); }

  /// The board's own time, in seconds, of the last line consumed so far that starts with
  /// `prefix`.
  std::optional<double> StampOf(const std::string& prefix) const {
    const std::optional<std::string> line = Last(prefix);
    if (!line || line->find("] ") == std::string::npos) return std::nullopt;
    return std::atof(line->c_str() + 1);
  }

  /// Sends a command that is answered by a line of its own rather than a "ctl" echo.
  void Send(const std::string& command) { child_.SendLine(command); }

  /// The "status ..." line that answers a status command.
  std::string Status() {
    child_.SendLine("status");
    return WaitLine("status ").value_or("");
  }

  void CloseStdin() { child_.CloseInput(); }
  pid_t pid() const { return child_.pid(); }
  const std::string& alias() const { return alias_; }

 private:
  static std::string Message(const std::string& line) {
    const size_t mark = line.find("] ");
    return mark == std::string::npos ? line : line.substr(mark + 2);
  }

  std::optional<std::string> Last(const std::string& prefix) const {
    const std::vector<std::string> lines = child_.Lines();
    for (size_t i = std::min(next_, lines.size()); i-- > 0;) {
      if (Message(lines[i]).rfind(prefix, 0) == 0) return lines[i];
    }
    return std::nullopt;
  }

  std::string alias_;
  mutable vyr::test::Child child_;
  size_t next_ = 0;
};

/// The host side of the line: the pty slave opened raw through the alias.
class Port {
 public:
  explicit Port(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
    tcflush(fd_, TCIOFLUSH);
  }
  ~Port() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(const std::string& frame) {
    return write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  }

  /// One burst: the bytes up to the first quiet gap of `gap`, waiting up to `timeout` for the
  /// first byte. Empty when nothing came.
  std::string ReadBurst(milliseconds timeout = milliseconds(2000),
                        milliseconds gap = milliseconds(50)) {
    std::string burst;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0 || !(p.revents & POLLIN)) return burst;
    char buf[256];
    while (true) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return burst;
      burst.append(buf, n);
      if (poll(&p, 1, static_cast<int>(gap.count())) <= 0 || !(p.revents & POLLIN)) return burst;
    }
  }

  std::string Transact(const std::string& frame) { return Send(frame) ? ReadBurst() : ""; }

 private:
  int fd_ = -1;
};

class SimTest : public ::testing::Test {
 protected:
  vyr::test::TempDir dir_;
};

TEST_F(SimTest, IdentifyAnswersPerModelAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
    size_t min_length;
    bool unsupported;
  };
  const Case cases[] = {
      {{}, "VYR Lumo ", 14, false},
      {{"--unsupported-version"}, "VYR Lumo ", 14, true},
      {{"--model", "kestrova"}, "VYR Kestrova ", 18, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + (c.unsupported ? " unsupported" : ""));
    Sim sim(dir_.path(), c.args);
    ASSERT_FALSE(sim.WaitPty().empty());
    Port port(sim.alias());
    ASSERT_TRUE(port.ok());
    const std::string reply = port.Transact(kIdentify);
    EXPECT_EQ(reply.rfind(c.prefix, 0), 0u) << reply;
    EXPECT_GE(reply.size(), c.min_length);
    EXPECT_EQ(reply[10] == '0' && reply[12] == '1', c.unsupported) << reply;
    EXPECT_TRUE(sim.WaitLine("rx CMD_IDENTIFY"));
    EXPECT_EQ(sim.WaitLine("tx ident "), "tx ident " + reply);
  }
}

TEST_F(SimTest, ModelCommandChangesIdentification) {
  Sim sim(dir_.path(), {});
  ASSERT_FALSE(sim.WaitPty().empty());
  Port port(sim.alias());
  ASSERT_TRUE(sim.Control("model kestrova"));
  EXPECT_EQ(port.Transact(kIdentify).rfind("VYR Kestrova ", 0), 0u);
  ASSERT_TRUE(sim.Control("model lumo"));
  EXPECT_EQ(port.Transact(kIdentify).rfind("VYR Lumo ", 0), 0u);
}

TEST_F(SimTest, AcknowledgedCommandsReportWhatTheyDid) {
  struct Case {
    int code;
    std::string rx;
    std::string event;
  };
  const Case cases[] = {
      {0x03, "rx CMD_TIMER_INIT", "event watchdog started"},
      {0x05, "rx CMD_TIMER_RESET", ""},
      {0x04, "rx CMD_TIMER_STOP", "event watchdog stopped"},
      {0x02, "rx CMD_MODEM_RESET", "event modem reset"},
      {0xAE, "rx CMD_PC_RESET", "event pc reset"},
  };
  Sim sim(dir_.path(), {});
  ASSERT_FALSE(sim.WaitPty().empty());
  Port port(sim.alias());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rx);
    EXPECT_EQ(port.Transact(Bytes({'V', 'Y', 'R', c.code})), "Z");
    EXPECT_TRUE(sim.WaitLine(c.rx));
    if (!c.event.empty()) {
      EXPECT_TRUE(sim.WaitLine(c.event));
    }
    EXPECT_TRUE(sim.WaitLine("tx Z"));
  }
}

TEST_F(SimTest, GarbageAndUnknownCommandsAreReportedAndNotAnswered) {
  Sim sim(dir_.path(), {});
  ASSERT_FALSE(sim.WaitPty().empty());
  Port port(sim.alias());
  EXPECT_EQ(port.Transact(Bytes({0x11, 'V', 'Y', 'R', 0x05})), "Z");
  EXPECT_EQ(sim.WaitLine("rx garbage"), "rx garbage 1 bytes: 11");
  EXPECT_TRUE(sim.WaitLine("rx CMD_TIMER_RESET"));
  ASSERT_TRUE(port.Send(Bytes({'V', 'Y', 'R', 0x7F})));
  EXPECT_TRUE(sim.WaitLine("rx unknown command 0x7F"));
  ASSERT_TRUE(port.Send("VYR"));
  EXPECT_EQ(sim.WaitLine("rx garbage"), "rx garbage 3 bytes: 56 59 52");
  EXPECT_EQ(port.ReadBurst(milliseconds(200)), "");
}

TEST_F(SimTest, WrittenParametersAreReadBackAndPersist) {
  const std::string file = dir_.path() + "/params.txt";
  const std::string golden = Bytes({'V', 'Y', 'R', 0x30, 0x01, 0x2C, 0x02, 0x58, 0x64, 0x0A, 0x01});
  const std::string record = golden.substr(4);
  {
    Sim sim(dir_.path(), {"--params-file", file});
    ASSERT_FALSE(sim.WaitPty().empty());
    Port port(sim.alias());
    EXPECT_EQ(port.Transact(kReadParams), Bytes({0xFF, 0xFF, 0x00, 0xB4, 0x0A, 0x05, 0x00}));
    EXPECT_EQ(port.Transact(golden), "Z");
    EXPECT_EQ(sim.WaitLine("rx CMD_WRITE_PARAMS"),
              "rx CMD_WRITE_PARAMS start_delay=300 period=600 pc_width=100 modem_width=10 "
              "with_pc=1");
    EXPECT_EQ(port.Transact(kReadParams), record);
  }
  Sim again(dir_.path(), {"--params-file", file});
  ASSERT_FALSE(again.WaitPty().empty());
  Port port(again.alias());
  EXPECT_EQ(port.Transact(kReadParams), record);
}

TEST_F(SimTest, WatchdogFiresOnlyWithoutLifeMessages) {
  Sim sim(dir_.path(), {"--period-ms", "600", "--with-pc", "1"});
  ASSERT_FALSE(sim.WaitPty().empty());
  Port port(sim.alias());
  ASSERT_EQ(port.Transact(kTimerInit), "Z");
  ASSERT_TRUE(sim.WaitLine("event watchdog started"));
  const auto feeding_until = Clock::now() + milliseconds(1500);
  while (Clock::now() < feeding_until) {
    ASSERT_EQ(port.Transact(kTimerReset), "Z");
    EXPECT_FALSE(sim.WaitLine("event watchdog fired", milliseconds(100)));
  }
  ASSERT_TRUE(sim.WaitLine("event watchdog fired"));
  // Measured on the board's own clock, so a slow host cannot make it look early: the countdown
  // runs a whole period from the last life message. The rx line is stamped just after the
  // countdown restarts, within a millisecond.
  const auto last_feed = sim.StampOf("rx CMD_TIMER_RESET");
  const auto fired = sim.StampOf("event watchdog fired");
  ASSERT_TRUE(last_feed && fired);
  EXPECT_GE(*fired - *last_feed, 0.598);
  EXPECT_TRUE(sim.WaitLine("event pc reset"));
  EXPECT_TRUE(sim.WaitLine("event modem reset"));
  // A fired watchdog stays stopped until the host starts it again.
  EXPECT_FALSE(sim.WaitLine("event watchdog fired", milliseconds(800)));
}

TEST_F(SimTest, AutomaticStartAfterPowerOn) {
  Sim sim(dir_.path(), {"--start-delay", "3", "--watchdog-period", "2", "--second-ms", "100"});
  ASSERT_FALSE(sim.WaitPty().empty());
  EXPECT_TRUE(sim.WaitLine("event power-on auto start"));
  EXPECT_TRUE(sim.WaitLine("event watchdog fired"));
  EXPECT_FALSE(sim.Saw("event modem reset"));
}

TEST_F(SimTest, ReplyFaults) {
  struct Case {
    std::string fault;
    std::string frame;
    std::string reply;
  };
  const Case cases[] = {
      {"silent on", kTimerReset, ""},
      {"wrong-ack on", kTimerReset, "X"},
      {"garbage on", kTimerReset, Bytes({'Z', 0xA5})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Sim sim(dir_.path(), {});
    ASSERT_FALSE(sim.WaitPty().empty());
    Port port(sim.alias());
    ASSERT_TRUE(sim.Control(c.fault));
    ASSERT_TRUE(port.Send(c.frame));
    EXPECT_EQ(port.ReadBurst(milliseconds(400)), c.reply);
  }
}

TEST_F(SimTest, HangAtWriteStoresNothingAndAnswersNothingUntilSwitchedOff) {
  const std::string write = Bytes({'V', 'Y', 'R', 0x30, 0x01, 0x2C, 0x02, 0x58, 0x64, 0x0A, 0x01});
  const std::string stored = Bytes({0xFF, 0xFF, 0x00, 0xB4, 0x0A, 0x05, 0x00});
  Sim sim(dir_.path(), {"--hang-at-write"});
  ASSERT_FALSE(sim.WaitPty().empty());
  Port port(sim.alias());
  EXPECT_EQ(port.Transact(kReadParams), stored);
  ASSERT_TRUE(port.Send(write));
  EXPECT_TRUE(sim.WaitLine("rx CMD_WRITE_PARAMS start_delay=300 period=600"));
  EXPECT_TRUE(sim.WaitLine("event hang"));
  ASSERT_TRUE(port.Send(kTimerReset));
  EXPECT_TRUE(sim.WaitLine("rx 0x05 ignored (hung)"));
  EXPECT_EQ(port.ReadBurst(milliseconds(300)), "") << "nothing answered";
  ASSERT_TRUE(sim.Control("hang-at-write off"));
  EXPECT_EQ(port.Transact(kReadParams), stored) << "the write was not stored";
}

TEST_F(SimTest, NoisyReadsReplaceEveryNthReport) {
  const std::string stored = Bytes({0xFF, 0xFF, 0x00, 0xB4, 0x0A, 0x05, 0x00});
  Sim sim(dir_.path(), {"--noisy-reads", "2"});
  ASSERT_FALSE(sim.WaitPty().empty());
  Port port(sim.alias());
  EXPECT_EQ(port.Transact(kReadParams), stored);
  const std::string noise = port.Transact(kReadParams);
  EXPECT_EQ(noise.size(), 7u);
  EXPECT_NE(noise, stored);
  EXPECT_TRUE(sim.WaitLine("tx noise "));
  EXPECT_EQ(port.Transact(kReadParams), stored);
  // With every report noise, no two in a row are alike.
  ASSERT_TRUE(sim.Control("noisy-reads 1"));
  std::string before = port.Transact(kReadParams);
  for (int i = 0; i < 5; ++i) {
    const std::string next = port.Transact(kReadParams);
    EXPECT_EQ(next.size(), 7u);
    EXPECT_NE(next, before);
    before = next;
  }
}

// Noise only on the first report, from the start and again on command: a
// line disturbed while a host connects.
TEST_F(SimTest, NoisyNextSpoilsOnlyTheNextReports) {
  const std::string stored = Bytes({0xFF, 0xFF, 0x00, 0xB4, 0x0A, 0x05, 0x00});
  Sim sim(dir_.path(), {"--noisy-next", "1"});
  ASSERT_FALSE(sim.WaitPty().empty());
  Port port(sim.alias());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "from the start" : "on command");
    const std::string noise = port.Transact(kReadParams);
    EXPECT_EQ(noise.size(), 7u);
    EXPECT_NE(noise, stored);
    EXPECT_EQ(port.Transact(kReadParams), stored);
    EXPECT_EQ(port.Transact(kReadParams), stored);
    ASSERT_TRUE(sim.Control("noisy-next 1"));
  }
}

TEST_F(SimTest, SplitReplyHasAGapLongerThanABurstGap) {
  Sim sim(dir_.path(), {"--split"});
  ASSERT_FALSE(sim.WaitPty().empty());
  Port port(sim.alias());
  ASSERT_TRUE(port.Send(kIdentify));
  // A burst ends only after 50 ms without a byte, so two bursts prove the gap; a late wake-up of
  // this test can merge them but never split them.
  const std::string head = port.ReadBurst();
  const std::string tail = port.ReadBurst(milliseconds(1000), milliseconds(20));
  EXPECT_FALSE(head.empty());
  EXPECT_FALSE(tail.empty());
  EXPECT_EQ(head + tail, "VYR Lumo v2.3.1");
}

TEST_F(SimTest, DelayPostponesTheReply) {
  Sim sim(dir_.path(), {"--delay", "300"});
  ASSERT_FALSE(sim.WaitPty().empty());
  Port port(sim.alias());
  const auto sent = Clock::now();
  EXPECT_EQ(port.Transact(kTimerReset), "Z");
  EXPECT_GE(Clock::now() - sent, milliseconds(300));
}

TEST_F(SimTest, HangupMovesTheAliasToAFreshPty) {
  Sim sim(dir_.path(), {});
  const std::string first = sim.WaitPty();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(fs::read_symlink(sim.alias()), first);
  Port old_port(sim.alias());
  ASSERT_TRUE(old_port.ok());
  ASSERT_TRUE(sim.Control("hangup"));
  EXPECT_TRUE(sim.WaitLine("event hangup"));
  const std::string second = sim.WaitPty();
  EXPECT_NE(second, first);
  EXPECT_EQ(fs::read_symlink(sim.alias()), second);
  pollfd p{old_port.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  Port port(sim.alias());
  EXPECT_EQ(port.Transact(kTimerReset), "Z");
}

/// True when the host's end of the line `fd` reports a hang-up within a second.
bool HungUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 1000) == 1 && (p.revents & POLLHUP) != 0;
}

// An unplugged adapter: the host's line hangs up and the port's name is gone until the adapter
// is back, by command or after the time the unplug named; then a fresh pty answers behind the
// same name. The board counted on meanwhile. Commands come on standard input or, for scripts,
// through the control FIFO.
TEST_F(SimTest, UnplugTakesThePortAwayUntilReplug) {
  struct Case {
    const char* name;
    const char* unplug;
    const char* replug;  // null: the unplug plugs back on its own
    bool through_fifo;
  };
  const Case cases[] = {
      {"replug command", "unplug", "replug", false},
      {"timed", "unplug 1000", nullptr, false},
      {"control FIFO", "unplug", "replug", true},
  };
  const std::string fifo = dir_.path() + "/control";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(dir_.path(), {"--control", fifo});
    auto command = [&](const std::string& line) {
      if (!c.through_fifo) return sim.Control(line);
      const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      const std::string text = line + "\n";
      const bool written = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
      if (fd >= 0) close(fd);
      return written && sim.WaitLine("ctl " + line).has_value();
    };
    ASSERT_FALSE(sim.WaitPty().empty());
    Port old_port(sim.alias());
    ASSERT_TRUE(old_port.ok());
    ASSERT_EQ(old_port.Transact(kTimerInit), "Z");

    ASSERT_TRUE(command(c.unplug));
    ASSERT_TRUE(sim.WaitLine("event unplug"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(sim.alias())));
    EXPECT_TRUE(HungUp(old_port.fd()));
    EXPECT_FALSE(old_port.Send(kTimerReset));
    if (c.replug != nullptr) {
      ASSERT_TRUE(command(c.replug));
    }
    ASSERT_TRUE(sim.WaitLine("event replug", milliseconds(3000)));
    const std::string path = sim.WaitPty();
    EXPECT_EQ(fs::read_symlink(sim.alias()), path);
    EXPECT_NE(sim.Status().find(" watchdog=running "), std::string::npos);
    Port port(sim.alias());
    EXPECT_EQ(port.Transact(kTimerReset), "Z");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(fifo))) << "the FIFO it made outlived it";
}

// Armed, the next parameter read takes the line away before the board answers, for the time
// given; other commands are answered as before, and the read after the replug is answered.
TEST_F(SimTest, UnplugAtReadHangsUpInsteadOfAnswering) {
  const std::string stored = Bytes({0xFF, 0xFF, 0x00, 0xB4, 0x0A, 0x05, 0x00});
  Sim sim(dir_.path(), {});
  ASSERT_FALSE(sim.WaitPty().empty());
  Port port(sim.alias());
  ASSERT_TRUE(sim.Control("unplug-at-read 300"));
  EXPECT_EQ(port.Transact(kIdentify).rfind("VYR Lumo ", 0), 0u);
  ASSERT_TRUE(port.Send(kReadParams));
  ASSERT_TRUE(sim.WaitLine("event unplug"));
  EXPECT_TRUE(HungUp(port.fd()));
  EXPECT_FALSE(sim.Saw("tx params"));
  ASSERT_TRUE(sim.WaitLine("event replug"));
  Port again(sim.alias());
  EXPECT_EQ(again.Transact(kReadParams), stored);
  EXPECT_EQ(again.Transact(kReadParams), stored);
}

TEST_F(SimTest, RunsOnWithoutStdinAndRemovesAliasOnSignal) {
  Sim sim(dir_.path(), {});
  ASSERT_FALSE(sim.WaitPty().empty());
  sim.CloseStdin();
  {
    Port port(sim.alias());
    EXPECT_EQ(port.Transact(kTimerReset), "Z");
  }
  // A client that closes its end leaves the line usable for the next one.
  {
    Port port(sim.alias());
    EXPECT_EQ(port.Transact(kTimerReset), "Z");
  }
  ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
  EXPECT_TRUE(sim.WaitLine("event signal"));
  const auto deadline = Clock::now() + milliseconds(2000);
  while (fs::is_symlink(sim.alias()) && Clock::now() < deadline) {
    pollfd none{-1, 0, 0};
    poll(&none, 0, 10);
  }
  EXPECT_FALSE(fs::is_symlink(sim.alias()));
}

}  // namespace
