// The daemon's objects run in the test's own process against the board
// simulator, on timings a test scales down: for the scenarios that would
// otherwise wait out the daemon's fixed waits.
#pragma once

#include <memory>

#include "service/log.h"
#include "service/service.h"
#include "tests/faster_timings.h"
#include "tests/scenario.h"

namespace vyr::test {

class DaemonScenario : public Scenario {
 protected:
  void TearDown() override {
    if (daemon_) StopDaemon();
    Scenario::TearDown();
  }

  /// Writes the settings (as StartService does) and starts the daemon on
  /// `timings`, with the environment a service run would have.
  void StartDaemon(const std::string& settings, const DaemonTimings& timings) {
    WriteSettings(settings);
    env_.clear();
    for (const auto& [name, value] : ServiceEnv()) {
      env_.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    timings_ = timings;
    daemon_ = std::make_unique<Daemon>(timings_);
    daemon_->Start();
  }

  /// Stops the daemon; every thread must end in time, and the log holds all
  /// that was written.
  void StopDaemon() {
    EXPECT_TRUE(daemon_->Stop());
    daemon_.reset();
    EXPECT_TRUE(LogFlush(5000));
    env_.clear();
  }

  DaemonTimings timings_;
  std::unique_ptr<Daemon> daemon_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace vyr::test
