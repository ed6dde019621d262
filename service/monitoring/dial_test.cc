// The dial-up decision over the platform's dial-up module, with a stand-in
// for the connection tool on the search path.
#include "service/monitoring/dial.h"

#include <gtest/gtest.h>

#include "tests/support/linux/processes.h"

namespace vyr {
namespace {

using test::TempDir;
using test::WaitUntil;
using Lines = std::vector<std::string>;

class DialConnectionTest : public ::testing::Test {
 protected:
  DialConnectionTest()
      : record_(dir_ / "calls"),
        path_("PATH", dir_ / "bin" + ":/usr/bin:/bin"),
        no_bus_("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_ / "no-bus") {
    // Appends one line per launch: the profile's id.
    test::WriteFile(dir_ / "bin/nmcli", "#!/bin/sh\nprintf '%s\\n' \"$4\" >> " + record_ + "\n",
                    0755);
  }

  LogSink Log() {
    return [this](const std::string& line) { lines_.push_back(line); };
  }
  // The tool's calls so far, once there are `count` of them.
  Lines AwaitCalls(size_t count) {
    Lines calls;
    EXPECT_TRUE(WaitUntil([&] {
      calls.clear();
      const std::string text = ReadFile(record_).value_or("");
      for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
           start = end + 1)
        calls.push_back(text.substr(start, end - start));
      return calls.size() >= count;
    })) << "the connection tool was started "
        << calls.size() << " times, not " << count;
    return calls;
  }

  TempDir dir_;
  std::string record_;
  test::ScopedEnv path_;
  test::ScopedEnv no_bus_;
  Lines lines_;
};

// The calls in order show what each launch passed, and that an entry that
// is up started nothing.
TEST_F(DialConnectionTest, AnEntryThatIsUpIsNotDialled) {
  Lines asked;
  auto office_is_up = [&asked](const std::string& name) {
    asked.push_back(name);
    return name == "Office" ? DialUpState::kUp : DialUpState::kDown;
  };
  EXPECT_TRUE(DialConnection("Office", Log(), office_is_up));
  EXPECT_TRUE(DialConnection("Home", Log(), office_is_up));
  EXPECT_EQ(AwaitCalls(1), (Lines{"Home"}));
  EXPECT_EQ(asked, (Lines{"Office", "Home"}));
  // Without an answer of the network manager (no bus) the entry is dialled.
  TParamRec settings;
  settings.connection_name = "My \"ISP\" line";
  EXPECT_TRUE(DialConnection(settings, Log()));
  EXPECT_EQ(AwaitCalls(2), (Lines{"Home", "My \"ISP\" line"}));
  EXPECT_EQ(lines_, Lines{});
}

TEST_F(DialConnectionTest, FalseWithoutALineWhenTheToolCannotBeStarted) {
  test::ScopedEnv path("PATH", dir_ / "nowhere");
  EXPECT_FALSE(DialConnection("Provider", Log()));
  EXPECT_EQ(lines_, Lines{});
}

}  // namespace
}  // namespace vyr
