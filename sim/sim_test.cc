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

#include "tests/harness.h"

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

/// The simulator as a child process, with its stdin and stdout on pipes.
class Sim {
 public:
  Sim(const std::string& port_dir, std::vector<std::string> args) : alias_(port_dir + "/COM3") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), {std::string(VYR_BIN_DIR) + "/vyr_lumo_sim", "--port-dir", port_dir,
                               "--name", "COM3"});
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  ~Sim() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
  }

  /// Waits for a line whose message (the part after "] ") starts with `prefix`; the lines
  /// before it are consumed.
  std::optional<std::string> WaitLine(const std::string& prefix,
                                      milliseconds timeout = milliseconds(3000)) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
      size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        const size_t mark = line.find("] ");
        std::string message = mark == std::string::npos ? line : line.substr(mark + 2);
        seen_.push_back(message);
        stamps_.push_back(mark == std::string::npos ? -1.0 : std::atof(line.c_str() + 1));
        if (message.rfind(prefix, 0) == 0) return message;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[1024];
      const ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, n);
    }
  }

  /// The pty path from the "pty ..." line.
  std::string WaitPty() {
    auto line = WaitLine("pty ");
    return line ? line->substr(4) : "";
  }

  /// Sends a control command and waits for its "ctl" echo.
  bool Control(const std::string& command) {
    const std::string line = command + "\n";
    if (write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    return WaitLine("ctl " + command).has_value();
  }

  bool Saw(const std::string& prefix) const {
    for (const auto& m : seen_) {
      if (m.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  /// The board's own time, in seconds, of the last line seen so far that starts with `prefix`.
  std::optional<double> StampOf(const std::string& prefix) const {
    for (size_t i = seen_.size(); i-- > 0;) {
      if (seen_[i].rfind(prefix, 0) == 0 && stamps_[i] >= 0) return stamps_[i];
    }
    return std::nullopt;
  }

  void CloseStdin() {
    close(stdin_);
    stdin_ = -1;
  }
  pid_t pid() const { return pid_; }
  const std::string& alias() const { return alias_; }

 private:
  std::string alias_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string pending_;
  std::vector<std::string> seen_;
  std::vector<double> stamps_;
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
