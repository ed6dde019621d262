#include "service/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace vyr {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vyr_log_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "vyr_log.txt").string();
  }
  void TearDown() override {
    LogConfigure("", 1024);
    fs::remove_all(dir_);
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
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
  fs::path dir_;
  std::string path_;
};

TEST_F(LogTest, LineFormatIsStampDashMessage) {
  LogConfigure(path_, 1024);
  LogOpen();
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
    LogWrite("next line");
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
  LogWrite("first");  // 200 bytes > 128: rotates
  EXPECT_EQ(Read(path_ + ".1"), std::string(200, 'x'));
  LogWrite("second");
  EXPECT_TRUE(Read(path_).ends_with(" - second\n"));
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir_)) files.push_back(e.path().filename());
  EXPECT_EQ(files.size(), 2u);
}

TEST_F(LogTest, LinesBeforeOpenAreLostThenFolderBecomesWritable) {
  std::string sub = (dir_ / "later").string();
  std::string p = sub + "/log.txt";
  LogConfigure(p, 1024);
  LogOpen();
  EXPECT_FALSE(LogIsOpen());
  LogWrite("lost line");
  fs::create_directories(sub);
  LogOpen();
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
  LogWrite("new line");
  auto lines = Lines(Read(path_));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old line");
}

TEST_F(LogTest, ConcurrentWritersLoseAndMixNothing) {
  // A small limit makes rotations happen while the threads write.
  LogConfigure(path_, 16);
  LogOpen();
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

}  // namespace
}  // namespace vyr
