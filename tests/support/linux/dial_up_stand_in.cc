// The stand-in for nmcli: a script in a folder of the test's own that
// appends the profile's id of `nmcli connection up id <id>` to a file.
#include "tests/support/dial_up_stand_in.h"

#include "tests/support/test_support.h"

namespace vyr::test {

struct DialUpStandIn::Room {
  TempDir dir;
  std::string record = dir / "calls";
  ScopedEnv path{"PATH", dir / "bin" + ":/usr/bin:/bin"};
  ScopedEnv no_bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir / "no-bus"};
};

DialUpStandIn::DialUpStandIn() : room_(std::make_unique<Room>()) {
  // Appends one line per launch: the profile's id.
  WriteFile(room_->dir / "bin/nmcli", "#!/bin/sh\nprintf '%s\\n' \"$4\" >> " + room_->record + "\n",
            0755);
}

DialUpStandIn::~DialUpStandIn() = default;

std::vector<std::string> DialUpStandIn::AwaitCalls(size_t count) {
  std::vector<std::string> calls;
  WaitUntil([&] {
    calls.clear();
    const std::string text = ReadWholeFile(room_->record).value_or("");
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
      calls.push_back(text.substr(start, end - start));
    return calls.size() >= count;
  });
  return calls;
}

bool DialUpStandIn::HideTool() {
  room_->path.Set(room_->dir / "nowhere");
  return true;
}

}  // namespace vyr::test
