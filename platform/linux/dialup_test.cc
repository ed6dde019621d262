// The dial-up module on Linux against a fake NetworkManager on a private bus
// and a stand-in for its nmcli tool.
#include "platform/dialup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/linux/network_manager.h"
#include "tests/support/linux/processes.h"

namespace vyr {
namespace {

using test::TempDir;
using test::WaitUntil;
using Words = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kFakeNetworkManager =
    std::string(VYR_SOURCE_DIR) + "/tests/fake_network_manager.py";

/// A private system bus with a fake NetworkManager made of `args` (see
/// tests/fake_network_manager.py).
class FakeNetworkManager {
 public:
  explicit FakeNetworkManager(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", kFakeNetworkManager};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!process_.Start(argv)) return;
    const int line = process_.WaitForLine("unix:", milliseconds(20000));
    if (line >= 0) address_ = process_.Lines()[static_cast<size_t>(line)];
  }
  ~FakeNetworkManager() {
    process_.SendLine("quit");
    process_.Wait(milliseconds(10000));
  }
  /// The bus address; empty when the fake did not come up.
  const std::string& address() const { return address_; }
  std::string Output() {
    std::string out;
    for (const auto& l : process_.Lines()) out += l + "\n";
    return out;
  }

 private:
  vyr::test::Child process_;
  std::string address_;
};

bool HaveDbusMock() {
  return test::RunQuietly({"/usr/bin/python3", "-c", "import dbusmock"}) == 0 &&
         access("/usr/bin/dbus-daemon", X_OK) == 0;
}

Words SplitAtNul(const std::string& data) {
  Words words;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    words.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// A fake connection tool that records its arguments, each ended by a NUL.
TEST(LaunchDialUpTest, PassesTheNameAsOneArgument) {
  TempDir dir;
  const std::string out = dir / "args";
  test::WriteFile(dir / "bin/nmcli",
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + out +
                      ".tmp\n/bin/mv " + out + ".tmp " + out + "\n",
                  0755);
  test::ScopedEnv path("PATH", dir / "bin" + ":/usr/bin:/bin");

  const std::string names[] = {
      "Provider",
      "My ISP \"fast\" line",
      "a' \"b\"; $HOME `id` \\ *\nsecond line",
      "--ask",
  };
  for (const std::string& name : names) {
    std::filesystem::remove(out);
    ASSERT_EQ(LaunchDialUp(name), DialUpLaunch::kStarted) << name;
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).has_value(); })) << name;
    EXPECT_EQ(SplitAtNul(*ReadFile(out)), (Words{"connection", "up", "id", name}));
  }
}

TEST(LaunchDialUpTest, NotStartedWhenTheToolCannotBeStarted) {
  TempDir dir;
  test::WriteFile(dir / "empty/.keep", "");
  test::WriteFile(dir / "noexec/nmcli", "#!/bin/sh\n", 0644);
  {
    test::ScopedEnv path("PATH", dir / "empty");
    EXPECT_EQ(LaunchDialUp("Provider"), DialUpLaunch::kNotStarted);
  }
  {
    test::ScopedEnv path("PATH", dir / "noexec");
    EXPECT_EQ(LaunchDialUp("Provider"), DialUpLaunch::kNotStarted);
  }
}

// The profile counts as up while a connection of it is activating or
// activated; other profiles, and its own connections that are going down or
// gone, do not.
TEST(NetworkProfileStateTest, AsksTheNetworkManager) {
  if (!HaveDbusMock()) GTEST_SKIP() << "python3-dbusmock or dbus-daemon is not installed";
  FakeNetworkManager nm({"Provider=2", "Dialling=1", "Going=3", "Gone=4", "Going=3",
                         "My \"ISP\" link=2", "Twice=4", "Twice=2"});
  ASSERT_FALSE(nm.address().empty()) << nm.Output();
  test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", nm.address());
  const struct {
    const char* name;
    DialUpState state;
  } cases[] = {
      {"Provider", DialUpState::kUp},
      {"Dialling", DialUpState::kUp},
      {"Going", DialUpState::kDown},
      {"Gone", DialUpState::kDown},
      {"provider", DialUpState::kDown},
      {"Other", DialUpState::kDown},
      {"My \"ISP\" link", DialUpState::kUp},
      {"Twice", DialUpState::kUp},
      {"", DialUpState::kDown},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkProfileState(c.name, 5000), c.state) << c.name;
  EXPECT_EQ(DialUpEntryState("Provider"), DialUpState::kUp);
}

// No bus, or a bus that never answers: the answer is unknown, and it comes
// within the limit.
TEST(NetworkProfileStateTest, UnknownWithinItsLimitWithoutAnAnswer) {
  TempDir dir;
  {
    test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir / "no-bus");
    EXPECT_EQ(NetworkProfileState("Provider", 1000), DialUpState::kUnknown);
  }
  // A socket that takes the connection and then says nothing.
  const std::string path = dir / "mute-bus";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path);
  const auto start = Clock::now();
  EXPECT_EQ(NetworkProfileState("Provider", 500), DialUpState::kUnknown);
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
  close(listener);
}

TEST(ListDialUpEntriesTest, EmptyWithoutNetworkManager) {
  TempDir dir;
  {
    test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir / "no-bus");
    EXPECT_EQ(ListDialUpEntries(), Words{});
  }
  if (!HaveDbusMock()) GTEST_SKIP() << "python3-dbusmock or dbus-daemon is not installed";
  FakeNetworkManager bus_alone({"--no-manager"});
  ASSERT_FALSE(bus_alone.address().empty()) << bus_alone.Output();
  test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", bus_alone.address());
  EXPECT_EQ(ListDialUpEntries(), Words{});
}

// Profiles of the kinds that dial (mobile broadband, PPPoE, Bluetooth
// dial-up, VPN) in the order listed; Ethernet, Wi-Fi and a Bluetooth
// personal network are left out.
TEST(ListDialUpEntriesTest, DiallingProfilesInTheOrderListed) {
  if (!HaveDbusMock()) GTEST_SKIP() << "python3-dbusmock or dbus-daemon is not installed";
  {
    FakeNetworkManager nm({});
    ASSERT_FALSE(nm.address().empty()) << nm.Output();
    test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", nm.address());
    EXPECT_EQ(ListDialUpEntries(), Words{});
  }
  FakeNetworkManager nm({
      "profile:802-3-ethernet::Wired connection 1",
      "profile:gsm::МТС модем",
      "profile:802-11-wireless::office wifi",
      "profile:cdma::cdma-backup",
      "profile:pppoe::dsl",
      "profile:bluetooth:dun:phone dun",
      "profile:bluetooth:panu:phone pan",
      "profile:vpn::office vpn",
      "profile:wireguard::wg0",
      "profile:bridge::bridge",
  });
  ASSERT_FALSE(nm.address().empty()) << nm.Output();
  test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", nm.address());
  EXPECT_EQ(ListDialUpEntries(),
            (Words{"МТС модем", "cdma-backup", "dsl", "phone dun", "office vpn", "wg0"}));
}

}  // namespace
}  // namespace vyr
