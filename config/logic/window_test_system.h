// What the window logic's tests need of the system they run on: a place
// for the settings (a temporary file on Linux, a registry key on Windows)
// and a stand-in for the daemon whose state the close waits on (a unit of
// a systemd of the test's own on a bus of its own on Linux, a service of
// the test's own in the Wine prefix's service control manager on Windows).
// The bodies lie in linux/ and win/.
#pragma once

#include <memory>
#include <string>

#include "platform/service_control.h"

namespace vyr::window::test {

/// The settings of one test, where the program of this system keeps them.
/// Made empty; removed again at the object's end.
class SettingsPlace {
 public:
  /// A place of the test `test_name`'s own.
  explicit SettingsPlace(const std::string& test_name);
  SettingsPlace(const SettingsPlace&) = delete;
  SettingsPlace& operator=(const SettingsPlace&) = delete;
  ~SettingsPlace();

  /// The settings' path as the logic takes it (a file, or a registry key).
  const std::string& path() const { return path_; }
  /// Removes the settings.
  void Remove();
  /// Writes the settings given as the lines of the file; in the registry,
  /// a text value for a quoted one and a number for the others. A failed
  /// write fails the test.
  void Write(const std::string& text);

 private:
  std::string path_;
  std::string folder_;  // empty when the place needs none
};

/// The daemon as the close's wait sees it.
class DaemonStandIn {
 public:
  /// A stand-in for the test `test_name`.
  explicit DaemonStandIn(const std::string& test_name);
  DaemonStandIn(const DaemonStandIn&) = delete;
  DaemonStandIn& operator=(const DaemonStandIn&) = delete;
  ~DaemonStandIn();

  /// Makes the daemon run; with `hang_start` a start of it stays pending
  /// past the wait's bound. The control of it, or null: with the reason in
  /// *skip when this machine lacks what the stand-in needs, else after a
  /// failure told to the test.
  std::shared_ptr<ServiceControl> Prepare(bool hang_start, std::string* skip);

 private:
  struct System;
  std::unique_ptr<System> system_;
};

}  // namespace vyr::window::test
