// For the tests of the dial-up decision on both systems: a stand-in for the
// system's dial-up tool, first on the search path, that records the entry
// each launch names. Its body is each system's: a shell script for nmcli on
// Linux (with no system bus, so that the network manager never answers),
// platform/win/rasdial_stub.cc for rasdial.exe on Windows.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vyr::test {

class DialUpStandIn {
 public:
  /// Puts the stand-in first on the search path for the object's lifetime.
  DialUpStandIn();
  ~DialUpStandIn();
  DialUpStandIn(const DialUpStandIn&) = delete;
  DialUpStandIn& operator=(const DialUpStandIn&) = delete;

  /// The entries the launches named, in order, once there are `count` of
  /// them, or those there are when the limit passes.
  std::vector<std::string> AwaitCalls(size_t count);

  /// Leaves no dial-up tool a launch could start; false when the system has
  /// its own where a launch would still find it.
  bool HideTool();

 private:
  struct Room;
  std::unique_ptr<Room> room_;
};

}  // namespace vyr::test
