// The real vyr_ls against the board simulator in hostile surroundings: a
// standard error that stalls or lost its reader, a device thread that stops
// making progress, a log that vanishes, turns into a FIFO or a symbolic link
// or fills its disk, and a second instance.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "tests/scenario.h"

namespace vyr::test {
namespace {

// A pipe for the daemon's standard error whose reader never reads (full
// before the daemon starts) or has already gone.
class StderrPipe {
 public:
  enum Kind { kStalled, kReaderClosed };
  explicit StderrPipe(Kind kind) {
    if (pipe2(fds_, O_CLOEXEC) != 0) return;
    if (kind == kReaderClosed) {
      ::close(fds_[0]);
      fds_[0] = -1;
      return;
    }
    // Fill it to the last byte, then hand the daemon a blocking descriptor,
    // as a journal stream under load would be.
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    char block[4096] = {};
    while (::write(fds_[1], block, sizeof block) > 0) {
    }
    while (::write(fds_[1], block, 1) > 0) {
    }
    ::fcntl(fds_[1], F_SETFL, 0);
  }
  ~StderrPipe() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int writer() const { return fds_[1]; }

  /// What the pipe holds now (the reader wakes up at last).
  std::string Drain() {
    std::string text;
    if (fds_[0] < 0) return text;
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
};

class StderrScenario : public Scenario, public ::testing::WithParamInterface<StderrPipe::Kind> {};

TEST_P(StderrScenario, BoardIsStillFedAndTheStopIsClean) {
  StderrPipe err(GetParam());
  ASSERT_GE(err.writer(), 0);
  StartBoard();
  StartService("life_beakon_period_ms = 300\n", {}, err.writer());
  EXPECT_TRUE(BoardHas("rx CMD_TIMER_RESET", milliseconds(15000), 5));
  EXPECT_TRUE(LogHas("Life message send ok", milliseconds(5000), 5));
  EXPECT_TRUE(service_.Running());
  if (GetParam() == StderrPipe::kStalled) {
    // Once the reader reads again, standard error says what it missed.
    std::string seen;
    EXPECT_TRUE(WaitUntil(
        [&] {
          seen += err.Drain();
          return seen.find(" log lines were not shown on standard error\n") != std::string::npos;
        },
        milliseconds(5000)));
  }
  StopService();
  auto log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().ends_with(" - Service stopped")) << log.back();
}

INSTANTIATE_TEST_SUITE_P(StalledOrClosed, StderrScenario,
                         ::testing::Values(StderrPipe::kStalled, StderrPipe::kReaderClosed),
                         [](const auto& info) {
                           return info.param == StderrPipe::kStalled ? "Stalled" : "ReaderClosed";
                         });

// vyr_ls on FasterTimings().
const std::string kFasterVyrLs = VYR_TEST_BIN_DIR "/vyr_ls_faster";

// The thread of `pid` that calls itself `name`, or -1.
pid_t FindThread(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    std::string comm = ReadFile(entry.path().string() + "/comm").value_or("");
    if (comm == name + "\n") return static_cast<pid_t>(std::stol(entry.path().filename()));
  }
  return -1;
}

// The service runs as its own process, so that its device thread can be
// held, on FasterTimings(): its transactions and the allowance that covers
// them kFaster times shorter.
TEST_F(Scenario, KeepAliveOnlyWhileTheDeviceThreadMakesProgress) {
  NotifySocket manager(dir_ / "notify.sock");
  // A board that never answers: the device thread fails and retries, which
  // is progress; the keep-alives (every 300 ms) must not pause meanwhile.
  StartBoard({"--silent"});
  WriteSettings("life_beakon_period_ms = 300\n");
  ASSERT_TRUE(service_.Start({kFasterVyrLs}, ServiceEnv({{"NOTIFY_SOCKET", dir_ / "notify.sock"},
                                                         {"WATCHDOG_USEC", "600000"}})));
  const auto start = Clock::now();
  // Four failed identifications take longer than a device step's allowance.
  ASSERT_TRUE(manager.ReceiveUntil([&] { return CountContaining(Log(), "VYR version fail") >= 4; },
                                   milliseconds(30000)));
  EXPECT_LT(manager.LongestGap(start), milliseconds(1500));

  board_.SendLine("silent off");
  ASSERT_TRUE(manager.ReceiveUntil([&] { return CountContaining(Log(), "Life message") >= 1; },
                                   milliseconds(15000)));

  // Hold the device thread alone, as a hang inside it would, while it sleeps
  // between passes (so it holds no lock the others need).
  const pid_t tid = FindThread(service_.pid(), "vyr_control");
  ASSERT_GT(tid, 0) << "the device thread is not named";
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string stat = ReadFile("/proc/" + std::to_string(tid) + "/stat").value_or("");
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'S';
      },
      milliseconds(5000)));
  if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
    GTEST_SKIP() << "cannot trace the daemon's thread: " << strerror(errno);
  ASSERT_EQ(ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr), 0);
  int status = 0;
  ASSERT_EQ(waitpid(tid, &status, __WALL), tid);
  const auto held = Clock::now();
  const size_t before_hold = CountContaining(board_.Lines(), "rx CMD_TIMER_RESET");

  const std::string withheld = "Keep-alive withheld: the device control thread makes no progress";
  const bool noticed =
      manager.ReceiveUntil([&] { return FindLine(Log(), withheld) >= 0; }, milliseconds(20000));
  const size_t after_notice = manager.keepalives.size();
  // No keep-alive for several of their intervals after the notice.
  const bool silent_after = !manager.ReceiveUntil(
      [&] { return manager.keepalives.size() > after_notice; }, milliseconds(2000));
  ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  EXPECT_TRUE(noticed);
  EXPECT_TRUE(silent_after);
  EXPECT_LT(Clock::now() - held, milliseconds(20000));
  EXPECT_EQ(static_cast<size_t>(CountContaining(board_.Lines(), "rx CMD_TIMER_RESET")), before_hold)
      << "the held thread sent nothing";

  // Let go, and the keep-alives come back.
  EXPECT_TRUE(manager.ReceiveUntil(
      [&] {
        return FindLine(Log(), "Keep-alive resumed") >= 0 &&
               manager.keepalives.size() > after_notice;
      },
      milliseconds(15000)));
  StopService();
}

TEST_F(Scenario, SecondInstanceIsRefused) {
  StartService("");
  ASSERT_TRUE(LogHas("Wait 10 min after start", milliseconds(5000)));
  Child second;
  ASSERT_TRUE(second.Start({kVyrLs}, ServiceEnv()));
  EXPECT_EQ(second.Wait(milliseconds(10000)), 1);
  EXPECT_GE(FindLine(second.Lines(), "another instance of the service is already running (pid " +
                                         std::to_string(service_.pid()) + ")"),
            0);
  EXPECT_TRUE(service_.Running());
  auto log = Log();
  EXPECT_EQ(CountContaining(log, "Service started"), 1);
  EXPECT_EQ(CountContaining(log, "Service stopped"), 0);
  StopService();
}

TEST_F(Scenario, DeletedOrMovedLogIsRecreated) {
  StartBoard();
  StartService("life_beakon_period_ms = 300\n");
  ASSERT_TRUE(LogHas("Life message send ok", milliseconds(15000)));
  struct Case {
    const char* name;
    bool move_and_hangup;  // as a rotation tool does
  } cases[] = {{"deleted", false}, {"moved, SIGHUP", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.move_and_hangup) {
      ASSERT_EQ(rename(log_.c_str(), (log_ + ".old").c_str()), 0);
      service_.Signal(SIGHUP);
    } else {
      ASSERT_EQ(unlink(log_.c_str()), 0);
    }
    EXPECT_TRUE(LogHas("Life message send ok", milliseconds(5000)));
  }
  EXPECT_TRUE(service_.Running());
  StopService();
  EXPECT_TRUE(Log().back().ends_with(" - Service stopped"));
}

// The journal's copy (standard error) does not wait behind a log file
// that cannot be written: with the log's folder gone, every line still
// reaches it at once, the trouble is said there once, and the stop counts
// what the file missed.
TEST_F(Scenario, LinesReachStandardErrorWhileTheLogCannotBeWritten) {
  const std::string folder = dir_ / "logs";
  log_ = folder + "/vyr_log.txt";
  mkdir(folder.c_str(), 0755);
  StartBoard();
  StartService("life_beakon_period_ms = 200\n");
  ASSERT_TRUE(LogHas("Life message send ok", milliseconds(15000)));
  std::filesystem::remove_all(folder);
  const int before = CountContaining(service_.Lines(), "Life message send ok");
  EXPECT_TRUE(WaitUntil(
      [&] { return CountContaining(service_.Lines(), "Life message send ok") >= before + 5; },
      milliseconds(5000)));
  EXPECT_EQ(CountContaining(service_.Lines(), "vyr_ls: the log file " + log_ +
                                                  " cannot be opened (No such file or directory)"),
            1);
  StopService();
  const auto lines = service_.Lines();
  EXPECT_GE(FindLine(lines, " - Service stopped"), 0);
  EXPECT_GE(FindLine(lines, " log lines could not be written to the log file"), 0);
}

TEST_F(Scenario, FifoAsLogIsRefusedAndTheBoardStillFed) {
  ASSERT_EQ(mkfifo(log_.c_str(), 0644), 0);
  StartBoard();
  StartService("life_beakon_period_ms = 300\n");
  EXPECT_GE(service_.WaitForLine("is not a regular file", milliseconds(5000)), 0);
  EXPECT_TRUE(BoardHas("rx CMD_TIMER_RESET", milliseconds(15000), 3));
  EXPECT_EQ(CountContaining(service_.Lines(), "is not a regular file"), 1) << "said once";
  StopService();
}

TEST_F(Scenario, SymbolicLinkAsLogIsRefusedSaidAndTheBoardStillFed) {
  const std::string target = dir_ / "elsewhere";
  WriteFile(target, "not the log\n");
  ASSERT_EQ(symlink(target.c_str(), log_.c_str()), 0);
  StartBoard();
  // No wait after start: the supervisor's passes, which open the log, go on.
  StartService("life_beakon_period_ms = 300\nwait_time_after_start_s = 0\n");
  EXPECT_GE(service_.WaitForLine("the log file " + log_ + " is a symbolic link; no log is written",
                                 milliseconds(5000)),
            0);
  EXPECT_TRUE(BoardHas("rx CMD_TIMER_RESET", milliseconds(15000), 3));
  EXPECT_EQ(ReadFile(target).value_or(""), "not the log\n");
  ASSERT_EQ(unlink(log_.c_str()), 0);
  EXPECT_TRUE(LogHas("was refused until now: it was a symbolic link", milliseconds(5000)));
  StopService();
}

// The log on a small tmpfs of the test's own, filled to the last block
// while the daemon writes. Needs root.
TEST_F(Scenario, FullDiskLosesNoLineAndTheLogRecovers) {
  const std::string mnt = dir_ / "fs";
  mkdir(mnt.c_str(), 0755);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  log_ = mnt + "/vyr_log.txt";
  StartBoard();
  // A system load line at every pass as well: the lines soon need new blocks.
  // On FasterTimings(), so that the many life messages this needs come at
  // their period, not at the pace of the product's transactions.
  WriteSettings(
      "life_beakon_period_ms = 100\nsystem_load_log_enable = true\n"
      "system_load_log_period_s = 0\nwait_time_after_start_s = 0\n");
  ASSERT_TRUE(service_.Start({kFasterVyrLs}, ServiceEnv()));
  ASSERT_TRUE(LogHas("Life message send ok", milliseconds(15000), 3));

  const std::string filler = mnt + "/filler";
  {
    std::FILE* f = std::fopen(filler.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  const int at_full = CountContaining(board_.Lines(), "rx CMD_TIMER_RESET");
  ASSERT_TRUE(BoardHas("rx CMD_TIMER_RESET", milliseconds(20000), at_full + 60));
  const auto size_while_full = std::filesystem::file_size(log_);
  ASSERT_TRUE(BoardHas("rx CMD_TIMER_RESET", milliseconds(20000), at_full + 70));
  EXPECT_EQ(std::filesystem::file_size(log_), size_while_full) << "the disk was not full";
  std::filesystem::remove(filler);

  const int at_room = CountContaining(board_.Lines(), "rx CMD_TIMER_RESET");
  EXPECT_TRUE(LogHas("Life message send ok", milliseconds(10000), at_room));
  StopService();
  auto log = Log();
  EXPECT_EQ(CountContaining(log, "Life message send ok"),
            CountContaining(board_.Lines(), "rx CMD_TIMER_RESET"))
      << "every life message has its line";
  // No line was cut: each holds one time stamp, at its start.
  const std::regex stamp(R"(\d\d:\d\d:\d\d - )");
  for (const auto& line : log) {
    auto found = std::distance(std::sregex_iterator(line.begin(), line.end(), stamp),
                               std::sregex_iterator());
    EXPECT_EQ(found, 1) << line;
  }
  EXPECT_TRUE(log.back().ends_with(" - Service stopped"));
}

}  // namespace
}  // namespace vyr::test
