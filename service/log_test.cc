#include "service/log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

// Slows the log's rename, or holds it until the test lets go, so that a
// rotation has a gap others could fall into: this program's own definition
// takes the place of the C library's.
std::atomic<int> rename_delay_ms{0};
struct RenameGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  bool entered = false;
} rename_gate;
extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  using Fn = int (*)(int, const char*, int, const char*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "renameat"));
  if (int ms = rename_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  {
    std::unique_lock lock(rename_gate.mutex);
    rename_gate.entered = true;
    rename_gate.changed.notify_all();
    // Bounded, so that a failed test cannot hang the writer for good.
    rename_gate.changed.wait_for(lock, std::chrono::seconds(60),
                                 [] { return !rename_gate.closed; });
  }
  return real(from_dir, from, to_dir, to);
}

namespace vyr {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { LogConfigure("", 1024); }
  // Reads a file once the log's writer has handled everything queued.
  static std::string Read(const std::string& p) {
    LogFlush(5000);
    return ReadFile(p).value_or("");
  }
  static void Fill(const std::string& p, size_t bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << std::string(bytes, 'x');
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
  }
  test::TempDir temp_;
  fs::path dir_ = temp_.path();
  std::string path_ = temp_ / "vyr_log.txt";
};

TEST_F(LogTest, LineFormatIsStampDashMessage) {
  LogConfigure(path_, 1024);
  LogOpen();
  ASSERT_TRUE(LogFlush(5000));
  ASSERT_TRUE(LogIsOpen());
  LogWrite("Service started");
  auto lines = Lines(Read(path_));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" - Service started")) << lines[0];
  EXPECT_EQ(Read(path_).back(), '\n');
}

TEST_F(LogTest, RotationThreshold) {
  struct Case {
    int32_t limit_kb;
    size_t existing;
    bool rotates;
  } cases[] = {
      {1024, 524415, false}, {1024, 524416, true}, {1000, 512127, false},
      {1000, 512128, true},  {0, 127, false},      {0, 128, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit_kb) + "/" + std::to_string(c.existing));
    fs::remove(path_ + ".1");
    Fill(path_, c.existing);
    LogConfigure(path_, c.limit_kb);
    LogOpen();
    ASSERT_TRUE(LogFlush(5000));
    LogWrite("next line");
    ASSERT_TRUE(LogFlush(5000));
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(path_ + ".1"), c.existing);
      EXPECT_TRUE(Read(path_).ends_with(" - next line\n"));
      EXPECT_EQ(Lines(Read(path_)).size(), 1u);
    } else {
      EXPECT_FALSE(fs::exists(path_ + ".1"));
      EXPECT_GT(fs::file_size(path_), c.existing);
    }
  }
}

TEST_F(LogTest, RotationReplacesOlderCopy) {
  { std::ofstream(path_ + ".1") << "stale older copy\n"; }
  Fill(path_, 200);
  LogConfigure(path_, 0);
  LogOpen();
  ASSERT_TRUE(LogFlush(5000));
  LogWrite("first");  // 200 bytes > 128: rotates
  EXPECT_EQ(Read(path_ + ".1"), std::string(200, 'x'));
  LogWrite("second");
  EXPECT_TRUE(Read(path_).ends_with(" - second\n"));
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir_)) files.push_back(e.path().filename());
  EXPECT_EQ(files.size(), 2u);
}

// A folder a user made at the older copy's name cannot be replaced: the
// log still keeps within its limit, each emptied log saying why, and the
// folder is left as it is.
TEST_F(LogTest, OlderCopyThatIsNoPlainFileKeepsTheLogWithinItsLimit) {
  fs::create_directory(path_ + ".1");
  { std::ofstream(path_ + ".1/inside") << "a user's\n"; }
  LogConfigure(path_, 1);  // rotates from 640 bytes on
  LogOpen();
  ASSERT_TRUE(LogFlush(5000));
  for (int i = 0; i < 100; ++i) {
    LogWrite("line " + std::to_string(i) + " " + std::string(40, 'y'));
    ASSERT_TRUE(LogFlush(5000));
  }
  const std::vector<std::string> lines = Lines(Read(path_));
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(fs::file_size(path_), 640u + 200u);
  EXPECT_NE(lines.front().find("older copy " + path_ + ".1 cannot be replaced"), std::string::npos)
      << lines.front();
  EXPECT_NE(lines.back().find("line 99 "), std::string::npos) << lines.back();
  EXPECT_EQ(Read(path_ + ".1/inside"), "a user's\n");
}

TEST_F(LogTest, LinesBeforeOpenAreLostThenFolderBecomesWritable) {
  std::string sub = (dir_ / "later").string();
  std::string p = sub + "/log.txt";
  LogConfigure(p, 1024);
  LogOpen();
  ASSERT_TRUE(LogFlush(5000));
  EXPECT_FALSE(LogIsOpen());
  LogWrite("lost line");
  fs::create_directories(sub);
  LogOpen();
  ASSERT_TRUE(LogFlush(5000));
  ASSERT_TRUE(LogIsOpen());
  LogWrite("kept line");
  auto lines = Lines(Read(p));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" - kept line"));
}

TEST_F(LogTest, ExistingLogIsAppendedTo) {
  { std::ofstream(path_) << "old line\n"; }
  LogConfigure(path_, 1024);
  LogOpen();
  ASSERT_TRUE(LogFlush(5000));
  LogWrite("new line");
  auto lines = Lines(Read(path_));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old line");
}

TEST_F(LogTest, ConcurrentWritersLoseAndMixNothing) {
  // A small limit makes rotations happen while the threads write.
  LogConfigure(path_, 16);
  LogOpen();
  ASSERT_TRUE(LogFlush(5000));
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        LogWrite("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                 std::string(static_cast<size_t>(i % 50), 'p'));
    });
  for (auto& th : threads) th.join();
  // Everything written lies in the current log and the older copies that
  // rotations made; collect from both, in order, and check no line is mixed.
  // The older copy is overwritten by each rotation, so with rotation on we
  // only check integrity; the no-loss check runs with a large limit below.
  for (const auto& l : Lines(Read(path_))) EXPECT_NE(l.find(" - thread "), std::string::npos) << l;

  fs::remove(path_);
  fs::remove(path_ + ".1");
  LogConfigure(path_, 1 << 20);
  LogOpen();
  ASSERT_TRUE(LogFlush(5000));
  threads.clear();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        LogWrite("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  auto lines = Lines(Read(path_));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    int t = -1, i = -1;
    auto pos = l.find(" - thread ");
    ASSERT_NE(pos, std::string::npos) << l;
    ASSERT_EQ(sscanf(l.c_str() + pos, " - thread %d line %d", &t, &i), 2) << l;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << "lines of one thread out of order";
    next[t] = i + 1;
  }
}

TEST_F(LogTest, WritersRacingASlowRotationLoseNoLine) {
  // The first line finds the log past half of 64 KB and rotates it while the
  // other threads keep writing; all their lines fit the new log.
  Fill(path_, 33 * 1024);
  LogConfigure(path_, 64);
  LogOpen();
  ASSERT_TRUE(LogFlush(5000));
  rename_delay_ms = 200;
  constexpr int kThreads = 4, kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        LogWrite("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  auto lines = Lines(Read(path_));
  rename_delay_ms = 0;
  EXPECT_EQ(fs::file_size(path_ + ".1"), 33u * 1024) << "exactly one rotation";
  std::set<std::string> seen;
  for (const auto& l : lines) seen.insert(l.substr(l.find(" - ") + 3));
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      EXPECT_TRUE(seen.count("thread " + std::to_string(t) + " line " + std::to_string(i)))
          << "lost: thread " << t << " line " << i;
}

// Caps the size of files this process writes, so that a write is cut short
// as on a full disk (the writes fail with EFBIG instead of ENOSPC).
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit cap = saved_;
    cap.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FileSizeCap() { Lift(); }
  void Lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(LogTest, LineIsWrittenWholeOrKeptUntilItFits) {
  LogConfigure(path_, 1 << 20);
  LogOpen();
  ASSERT_TRUE(LogFlush(5000));
  LogWrite("first");
  const std::string before = Read(path_);
  FileSizeCap cap(before.size() + 20);  // room for a piece of the next line only
  LogWrite("second line, longer than the room that is left");
  LogWrite("third");
  EXPECT_FALSE(LogFlush(3000)) << "the lines must wait";
  EXPECT_EQ(fs::file_size(path_), before.size()) << "no piece of a line in the file";
  cap.Lift();
  ASSERT_TRUE(LogFlush(5000)) << "the lines are written once they fit";
  auto lines = Lines(Read(path_));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].ends_with(" - second line, longer than the room that is left")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" - third")) << lines[2];
}

TEST_F(LogTest, LinesBeyondTheQueueBoundAreCountedInTheFirstLineAfterward) {
  LogConfigure(path_, 1 << 20);
  LogOpen();
  ASSERT_TRUE(LogFlush(5000));
  LogWrite("before");
  const size_t size = Read(path_).size();
  constexpr int kLines = 15000;  // 100 bytes each: more than the 1 MB kept
  {
    FileSizeCap cap(size);
    for (int i = 0; i < kLines; ++i) {
      std::string n = std::to_string(i);
      LogWrite("line " + n + " " + std::string(70 - n.size(), 'q'));
    }
    EXPECT_FALSE(LogFlush(2000));
  }
  ASSERT_TRUE(LogFlush(10000));
  auto lines = Lines(Read(path_));
  ASSERT_GE(lines.size(), 3u);
  long lost = -1;
  ASSERT_EQ(sscanf(lines[1].substr(lines[1].find(" - ") + 3).c_str(), "%ld log lines lost", &lost),
            1)
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" log lines lost: the log could not be written")) << lines[1];
  const long kept = static_cast<long>(lines.size()) - 2;
  EXPECT_GT(lost, 0);
  EXPECT_GT(kept, 9000) << "about 1 MB is kept";
  EXPECT_EQ(kept + lost, kLines) << "every line written or counted";
  for (long i = 0; i < kept; ++i)
    ASSERT_NE(lines[static_cast<size_t>(i + 2)].find(" - line " + std::to_string(i) + " "),
              std::string::npos);
}

TEST_F(LogTest, LinesBeyondTheQueueBoundWhileTheFileKeepsUpSlowlyAreCountedAsSuch) {
  // The log just past half of a 2 MB limit: the next line rotates it, and
  // the rotation is held while the writers fill the queue. The new log then
  // takes all that was queued without a second rotation.
  Fill(path_, 1024 * 1024 + 128);
  LogConfigure(path_, 2048);
  LogOpen();
  ASSERT_TRUE(LogFlush(5000));
  {
    std::lock_guard lock(rename_gate.mutex);
    rename_gate.closed = true;
    rename_gate.entered = false;
  }
  struct Open {
    ~Open() {
      std::lock_guard lock(rename_gate.mutex);
      rename_gate.closed = false;
      rename_gate.changed.notify_all();
    }
  } open_at_end;
  LogWrite("rotating");
  {
    std::unique_lock lock(rename_gate.mutex);
    ASSERT_TRUE(rename_gate.changed.wait_for(lock, std::chrono::seconds(10),
                                             [] { return rename_gate.entered; }));
  }
  constexpr int kLines = 15000;  // 100 bytes each: more than the 1 MB kept
  for (int i = 0; i < kLines; ++i) {
    std::string n = std::to_string(i);
    LogWrite("line " + n + " " + std::string(70 - n.size(), 'q'));
  }
  {
    std::lock_guard lock(rename_gate.mutex);
    rename_gate.closed = false;
    rename_gate.changed.notify_all();
  }
  ASSERT_TRUE(LogFlush(10000));
  EXPECT_EQ(fs::file_size(path_ + ".1"), 1024u * 1024 + 128) << "exactly one rotation";
  auto lines = Lines(Read(path_));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" - rotating")) << lines[0];
  long lost = -1;
  ASSERT_EQ(sscanf(lines[1].substr(lines[1].find(" - ") + 3).c_str(), "%ld log lines lost", &lost),
            1)
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" log lines lost: the log queue was full")) << lines[1];
  const long kept = static_cast<long>(lines.size()) - 2;
  EXPECT_GT(lost, 0);
  EXPECT_EQ(kept + lost, kLines) << "every line written or counted";
  for (long i = 0; i < kept; ++i)
    ASSERT_NE(lines[static_cast<size_t>(i + 2)].find(" - line " + std::to_string(i) + " "),
              std::string::npos);
}

TEST_F(LogTest, DeletedOrMovedLogIsReplacedByANewOne) {
  struct Case {
    const char* name;
    bool move;
    bool reopen;  // as after SIGHUP, with no line written yet
  } cases[] = {{"deleted", false, false}, {"moved", true, false}, {"moved, reopened", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(path_ + ".old");
    LogConfigure(path_, 1024);
    LogOpen();
    ASSERT_TRUE(LogFlush(5000));
    LogWrite("in the first file");
    ASSERT_TRUE(LogFlush(5000));
    if (c.move) {
      fs::rename(path_, path_ + ".old");
    } else {
      fs::remove(path_);
    }
    if (c.reopen) {
      LogReopen();
      ASSERT_TRUE(LogFlush(5000));
      EXPECT_TRUE(fs::exists(path_)) << "the reopen makes the file at once";
    }
    LogWrite("in the new file");
    auto lines = Lines(Read(path_));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" - in the new file"));
    if (c.move) {
      EXPECT_EQ(Lines(Read(path_ + ".old")).size(), 1u);
    }
  }
}

TEST_F(LogTest, NonRegularFileIsRefusedWithoutBlocking) {
  // A FIFO without a reader would block a plain open for writing for good.
  ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
  LogConfigure(path_, 1024);
  LogOpen();
  ASSERT_TRUE(LogFlush(5000)) << "the open must not hang";
  EXPECT_FALSE(LogIsOpen());
  // With a reader, an open would succeed; it is still not a log file.
  int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  LogOpen();
  LogWrite("line");
  ASSERT_TRUE(LogFlush(5000));
  EXPECT_FALSE(LogIsOpen());
  char buf[64];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "nothing was written into the FIFO";
  ::close(reader);
}

TEST_F(LogTest, SymbolicLinkAtTheLogPathIsNeverFollowed) {
  const std::string target = (dir_ / "elsewhere").string();
  struct Case {
    const char* name;
    bool target_exists;
    bool while_open;  // put in the log's place while the log is open
  } cases[] = {{"to a file", true, false},
               {"dangling", false, false},
               {"swapped in while open", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(target);
    if (c.target_exists) std::ofstream(target) << "not the log\n";
    LogConfigure(path_, 1024);
    if (c.while_open) {
      LogOpen();
      ASSERT_TRUE(LogFlush(5000));
      ASSERT_TRUE(LogIsOpen());
      fs::remove(path_);
    }
    fs::create_symlink(target, path_);
    LogOpen();
    LogWrite("line 1");
    if (c.while_open) {
      EXPECT_FALSE(LogFlush(2000)) << "the line waits for a log it may write";
    } else {
      ASSERT_TRUE(LogFlush(5000));
    }
    EXPECT_FALSE(LogIsOpen());
    EXPECT_EQ(fs::exists(target), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(ReadFile(target).value_or(""), "not the log\n");
    }
    EXPECT_TRUE(fs::is_symlink(path_));

    // Once the name is free again, the log itself says why it was missing.
    fs::remove(path_);
    LogOpen();
    LogWrite("line 2");
    auto lines = Lines(Read(path_));
    ASSERT_EQ(lines.size(), c.while_open ? 3u : 2u);
    EXPECT_TRUE(lines[0].ends_with(" - The log file " + path_ +
                                   " was refused until now: it was a symbolic link"))
        << lines[0];
    if (c.while_open) {
      EXPECT_TRUE(lines[1].ends_with(" - line 1")) << lines[1];
    }
    EXPECT_TRUE(lines.back().ends_with(" - line 2")) << lines.back();
  }
}

// A small tmpfs of the test's own, full to the last block. Needs root.
class FullDiskLogTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    mnt_ = (dir_ / "fs").string();
    fs::create_directories(mnt_);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=128k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << strerror(errno);
    mounted_ = true;
    path_ = mnt_ + "/vyr_log.txt";
  }
  void TearDown() override {
    LogConfigure("", 1024);
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
    LogTest::TearDown();
  }
  // Fills what is left of the file system with one file.
  void FillUp(const std::string& name) {
    std::FILE* f = std::fopen((mnt_ + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  std::string mnt_;
  bool mounted_ = false;
};

// Lines long enough to need new blocks of the file system: the first few
// still fit the block the log has begun.
constexpr int kFullDiskLines = 200;
std::string FullDiskLine(int i) {
  return "line " + std::to_string(i) + " written while the disk is full " + std::string(20, 'w');
}

TEST_F(FullDiskLogTest, OlderCopyMakesRoomForNewLines) {
  { std::ofstream(path_ + ".1") << std::string(48 * 1024, 'o'); }
  LogConfigure(path_, 1024);
  LogOpen();
  ASSERT_TRUE(LogFlush(5000));
  LogWrite("before the disk is full");
  ASSERT_TRUE(LogFlush(5000));
  FillUp("filler");
  for (int i = 0; i < kFullDiskLines; ++i) LogWrite(FullDiskLine(i));
  ASSERT_TRUE(LogFlush(5000)) << "the older copy's room takes the lines";
  EXPECT_FALSE(fs::exists(path_ + ".1"));
  auto lines = Lines(Read(path_));
  ASSERT_EQ(lines.size(), kFullDiskLines + 1u);
  for (int i = 0; i < kFullDiskLines; ++i)
    EXPECT_TRUE(lines[static_cast<size_t>(i + 1)].ends_with(" - " + FullDiskLine(i)));
}

TEST_F(FullDiskLogTest, LinesWaitForRoomAndNoneIsCut) {
  LogConfigure(path_, 1024);
  LogOpen();
  ASSERT_TRUE(LogFlush(5000));
  LogWrite("before");
  ASSERT_TRUE(LogFlush(5000));
  FillUp("filler");
  for (int i = 0; i < kFullDiskLines; ++i) LogWrite(FullDiskLine(i));
  EXPECT_FALSE(LogFlush(2000));
  fs::remove(mnt_ + "/filler");
  ASSERT_TRUE(LogFlush(5000));
  auto lines = Lines(Read(path_));
  ASSERT_EQ(lines.size(), kFullDiskLines + 1u);
  for (int i = 0; i < kFullDiskLines; ++i)
    EXPECT_TRUE(lines[static_cast<size_t>(i + 1)].ends_with(" - " + FullDiskLine(i)))
        << lines[static_cast<size_t>(i + 1)];
}

}  // namespace
}  // namespace vyr
