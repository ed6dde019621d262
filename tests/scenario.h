// A running vyr_ls against a running board simulator, each on private files.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "tests/support/linux/processes.h"

namespace vyr::test {

class Scenario : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_ = dir_ / "ports";
    mkdir(ports_.c_str(), 0755);
    log_ = dir_ / "vyr_log.txt";
  }

  /// Starts the simulator as COM3 with extra options.
  void StartBoard(std::vector<std::string> options = {}) {
    std::vector<std::string> argv{kSim, "--port-dir", ports_, "--name", "COM3"};
    argv.insert(argv.end(), options.begin(), options.end());
    ASSERT_TRUE(board_.Start(argv));
    ASSERT_GE(board_.WaitForLine("alias ", milliseconds(5000)), 0) << "simulator did not start";
  }

  /// Writes the settings file: the given lines over a base that logs to
  /// log_, uses COM3 and probes nothing.
  void WriteSettings(const std::string& settings) {
    // Base values that the test does not set itself.
    std::string text = settings;
    for (const std::string& base :
         {"log_file_path = \"" + log_ + "\"", std::string("vyr_com_port = \"COM3\""),
          std::string("check_addr_count = 0")}) {
      const std::string name = base.substr(0, base.find(' ') + 1);
      if (("\n" + settings).find("\n" + name) == std::string::npos) text += base + "\n";
    }
    WriteFile(dir_ / "settings.toml", text);
  }

  /// The environment that points vyr_ls at this test's settings file and
  /// port folder, plus `extra_env`.
  std::map<std::string, std::string> ServiceEnv(
      const std::map<std::string, std::string>& extra_env = {}) const {
    std::map<std::string, std::string> env{{"VYR_LUMO_SETTINGS", dir_ / "settings.toml"},
                                           {"VYR_LUMO_PORTS", ports_},
                                           {"VYR_LUMO_RUNTIME_DIR", dir_.path()},
                                           {"VYR_LUMO_STATE_DIR", dir_ / "state"}};
    env.insert(extra_env.begin(), extra_env.end());
    return env;
  }

  /// Starts vyr_ls on the settings of WriteSettings; its standard error goes
  /// to `stderr_fd` when one is given. It runs as `child` when given (a test
  /// that starts the service several times), else as service_.
  void StartService(const std::string& settings,
                    const std::map<std::string, std::string>& extra_env = {}, int stderr_fd = -1,
                    Child* child = nullptr) {
    WriteSettings(settings);
    ASSERT_TRUE(
        (child != nullptr ? child : &service_)->Start({kVyrLs}, ServiceEnv(extra_env), stderr_fd));
  }

  std::vector<std::string> Log() { return ReadLines(log_); }

  /// `lines` without those the start writes about the reset history, how
  /// the last run ended and a sleep it cannot watch (no system bus here).
  static std::vector<std::string> WithoutHistoryLines(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const std::string& l : lines) {
      if (l.find(" - Reset history ") == std::string::npos &&
          l.find(" - The previous run ") == std::string::npos &&
          l.find(" - Started after a PC reset ") == std::string::npos &&
          l.find(" - Sleep and hibernation not watched ") == std::string::npos)
        kept.push_back(l);
    }
    return kept;
  }

  /// Waits until the log has `count` lines containing `text`.
  bool LogHas(const std::string& text, milliseconds timeout, int count = 1) {
    return WaitUntil([&] { return CountContaining(Log(), text) >= count; }, timeout);
  }

  /// Waits until the board has reported `count` lines containing `text`.
  bool BoardHas(const std::string& text, milliseconds timeout, int count = 1) {
    return WaitUntil([&] { return CountContaining(board_.Lines(), text) >= count; }, timeout);
  }

  /// Stops the service (`child`, else service_) with SIGTERM and checks that
  /// it exits cleanly.
  void StopService(Child* child = nullptr) {
    if (child == nullptr) child = &service_;
    child->Signal(SIGTERM);
    ASSERT_EQ(child->Wait(milliseconds(15000)), 0);
  }

  /// Milliseconds of the board's "[ssss.mmm] ..." time stamp.
  static int64_t BoardMs(const std::string& line) {
    long long s = 0, ms = 0;
    if (sscanf(line.c_str(), "[%lld.%lld]", &s, &ms) != 2) return -1;
    return s * 1000 + ms;
  }

  /// Time stamps of the board's lines containing `text`.
  std::vector<int64_t> BoardTimes(const std::string& text) {
    std::vector<int64_t> times;
    for (const auto& l : board_.Lines())
      if (l.find(text) != std::string::npos) times.push_back(BoardMs(l));
    return times;
  }

  TempDir dir_;
  std::string ports_, log_;
  Child board_, service_;
};

}  // namespace vyr::test
