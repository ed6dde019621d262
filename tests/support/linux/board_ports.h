// Test fixture for everything that talks to a board: a private port folder
// (VYR_LUMO_PORTS) with simulated boards and silent ptys under port names,
// and a private settings file (VYR_LUMO_SETTINGS).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device_link/com_port.h"
#include "tests/support/linux/processes.h"

namespace vyr::test {

class BoardPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_ = dir_ / "ports";
    ::mkdir(ports_.c_str(), 0755);
    settings_ = dir_ / "settings.toml";
    ::setenv("VYR_LUMO_PORTS", ports_.c_str(), 1);
    ::setenv("VYR_LUMO_SETTINGS", settings_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VYR_LUMO_PORTS");
    ::unsetenv("VYR_LUMO_SETTINGS");
  }

  /// Starts a simulated board under the port name `name`.
  Child& StartBoard(const std::string& name, std::vector<std::string> options = {}) {
    auto child = std::make_unique<Child>();
    std::vector<std::string> argv{kSim, "--port-dir", ports_, "--name", name};
    argv.insert(argv.end(), options.begin(), options.end());
    EXPECT_TRUE(child->Start(argv));
    EXPECT_GE(child->WaitForLine("alias ", milliseconds(5000)), 0) << "no simulator";
    Child& ref = *child;
    boards_[name] = std::move(child);
    return ref;
  }

  /// A port name for a pty on which nothing answers.
  void AddSilentPort(const std::string& name) {
    auto pty = std::make_unique<PtyPair>();
    ASSERT_TRUE(pty->ok());
    ASSERT_EQ(::symlink(pty->slave_path().c_str(), (ports_ + "/" + name).c_str()), 0);
    silent_.push_back(std::move(pty));
  }

  /// Waits until the board under `name` has printed `count` lines with `text`.
  bool BoardHas(const std::string& name, const std::string& text,
                milliseconds timeout = milliseconds(5000), int count = 1) {
    Child& board = *boards_.at(name);
    return WaitUntil([&] { return CountContaining(board.Lines(), text) >= count; }, timeout);
  }

  int BoardCount(const std::string& name, const std::string& text) {
    return CountContaining(boards_.at(name)->Lines(), text);
  }

  /// True when the port can be opened now (nobody holds it).
  static bool PortFree(const std::string& name) {
    TComPort port;
    return port.Open(9600, name);
  }

  TempDir dir_;
  std::string ports_, settings_;
  std::map<std::string, std::unique_ptr<Child>> boards_;
  std::vector<std::unique_ptr<PtyPair>> silent_;
};

}  // namespace vyr::test
