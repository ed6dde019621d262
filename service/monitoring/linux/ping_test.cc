/*
 * Tests the echo exchange against real kernel answers: an answering, a silent and an unreachable
 * address, all inside network namespaces that the tests build themselves. Each suite creates the
 * namespaces once and skips its tests when that fails; the probes run through InNear, on a thread
 * that has joined the prober's namespace. The parameterized tests call PingAddress with each kind
 * of socket, while the others go through PingHost and its own choice. Elapsed time is checked as
 * well as the result, since a bare false can't tell a timeout from an error or a wake.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "service/monitoring/linux/ping_socket.h"
#include "tests/support/linux/processes.h"

namespace vyr {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Ipv4Address Address(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  Ipv4Address result;
  std::memcpy(result.octets, &address.s_addr, sizeof(result.octets));
  return result;
}

// Two network namespaces made for these tests: the prober ("near") and a
// router ("far") on a veth pair. The far side answers 10.213.0.2 itself,
// drops 10.213.8.0/24 silently and answers 10.213.9.0/24 with "host
// unreachable". The near side admits every group to ICMP datagram sockets and
// has no route to any outside resolver, so failed look-ups stay local.
class Namespaces {
 public:
  static constexpr const char* kRouter = "10.213.0.2";
  static constexpr const char* kSilent = "10.213.8.1";
  static constexpr const char* kUnreachable = "10.213.9.1";

  // Never fails outright: the first obstacle is kept in skip_reason_, which the fixture turns into
  // a skip. The process id in the names keeps test programs running at the same time apart.
  Namespaces() {
    std::string id = std::to_string(getpid());
    near_ = "vyrprobe-n" + id;
    far_ = "vyrprobe-f" + id;
    if (geteuid() != 0) {
      skip_reason_ = "needs root to create network namespaces";
      return;
    }
    if (test::RunQuietly({"ip", "netns", "list"}) != 0) {
      skip_reason_ = "the ip tool with netns support is not available";
      return;
    }
    // Linux allows 15 characters in an interface name; with a 7-digit pid this one has 11.
    const std::string veth_near = "vyrn" + id;
    const std::string veth_far = "vyrf" + id;
    const std::vector<std::string> commands[] = {
        {"ip", "netns", "add", near_},
        {"ip", "netns", "add", far_},
        {"ip", "link", "add", veth_near, "netns", near_, "type", "veth", "peer", "name", veth_far,
         "netns", far_},
        {"ip", "-n", near_, "link", "set", "lo", "up"},
        {"ip", "-n", near_, "addr", "add", "10.213.0.1/30", "dev", veth_near},
        {"ip", "-n", near_, "link", "set", veth_near, "up"},
        {"ip", "-n", near_, "route", "add", "default", "via", "10.213.0.2"},
        {"ip", "netns", "exec", near_, "sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"},
        {"ip", "-n", far_, "link", "set", "lo", "up"},
        {"ip", "-n", far_, "addr", "add", "10.213.0.2/30", "dev", veth_far},
        {"ip", "-n", far_, "link", "set", veth_far, "up"},
        {"ip", "netns", "exec", far_, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
        {"ip", "-n", far_, "route", "add", "blackhole", "10.213.8.0/24"},
        {"ip", "-n", far_, "route", "add", "unreachable", "10.213.9.0/24"},
    };
    for (const std::vector<std::string>& command : commands) {
      if (test::RunQuietly(command) != 0) {
        std::string text;
        for (const std::string& word : command) text += (text.empty() ? "" : " ") + word;
        skip_reason_ = "network namespace setup failed at: " + text;
        return;
      }
    }
  }

  // Also runs after a skipped or half-finished setup, where a namespace may not exist, so the exit
  // codes are ignored.
  ~Namespaces() {
    // Deleting a namespace also removes the veth end inside it.
    test::RunQuietly({"ip", "netns", "del", near_});
    test::RunQuietly({"ip", "netns", "del", far_});
  }

  const std::string& skip_reason() const { return skip_reason_; }

  /// Runs `body` on a thread that has joined the near namespace.
  template <typename T>
  T InNear(const std::function<T()>& body) const {
    T result{};
    // setns with CLONE_NEWNET moves only the calling thread, so the test's own thread stays in the
    // host namespace.
    std::thread runner([&] {
      int fd = open(("/run/netns/" + near_).c_str(), O_RDONLY | O_CLOEXEC);
      bool joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      if (!joined) {
        // Needed because the value-initialized result, false for bool, would otherwise satisfy the
        // tests that expect no answer.
        ADD_FAILURE() << "cannot join namespace " << near_;
        return;
      }
      result = body();
    });
    // Joining before the return makes it valid for `body` to capture the caller's locals by
    // reference.
    runner.join();
    return result;
  }

 private:
  std::string near_;
  std::string far_;
  std::string skip_reason_;
};

class PingNamespaceTest : public ::testing::Test {
 protected:
  // PingAddressTest inherits this pair, so its suite builds the namespaces anew under the same
  // names; the earlier suite's teardown has to delete them first.
  static void SetUpTestSuite() { namespaces_ = new Namespaces(); }
  static void TearDownTestSuite() {
    delete namespaces_;
    namespaces_ = nullptr;
  }
  void SetUp() override {
    if (!namespaces_->skip_reason().empty()) GTEST_SKIP() << namespaces_->skip_reason();
  }

  static Namespaces* namespaces_;
};

Namespaces* PingNamespaceTest::namespaces_ = nullptr;

TEST(PingHostTest, LoopbackAnswersInTheHostNamespace) {
  int dgram = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (dgram >= 0) close(dgram);
  // Mirrors PingHost's fallback: the test is skipped only when neither kind of socket can be
  // expected to open.
  if (dgram < 0 && geteuid() != 0) {
    GTEST_SKIP() << "neither an ICMP datagram socket (ping_group_range) nor root for a raw one";
  }
  EXPECT_TRUE(PingHost("127.0.0.1", 2000, nullptr));
}

TEST_F(PingNamespaceTest, PingHostTable) {
  struct Case {
    const char* host;
    int32_t timeout_ms;
    bool answered;
  };
  const Case cases[] = {
      {"127.0.0.1", 2000, true},
      {"127.1", 2000, true},
      {"localhost", 2000, true},
      {Namespaces::kRouter, 2000, true},
      {"", 2000, false},
      // The local host would answer an echo to 0.0.0.0.
      {"0.0.0.0", 2000, false},
      {"no-such-host.invalid", 2000, false},
      {Namespaces::kSilent, 300, false},
      {Namespaces::kUnreachable, 2000, false},
  };
  for (const Case& c : cases) {
    bool answered =
        namespaces_->InNear<bool>([&] { return PingHost(c.host, c.timeout_ms, nullptr); });
    EXPECT_EQ(answered, c.answered) << c.host;
  }
}

// PingAddress has no fallback, so a fault in one kind of socket can't be hidden by the other.
class PingAddressTest : public PingNamespaceTest,
                        public ::testing::WithParamInterface<IcmpSocketKind> {};

TEST_P(PingAddressTest, AnsweringHostsSucceed) {
  for (const char* host : {"127.0.0.1", "127.0.0.2", Namespaces::kRouter}) {
    bool answered = namespaces_->InNear<bool>(
        [&] { return PingAddress(Address(host), 2000, nullptr, GetParam()); });
    EXPECT_TRUE(answered) << host;
  }
}

TEST_P(PingAddressTest, SilentHostTimesOutAfterTheTimeout) {
  auto start = Clock::now();
  bool answered = namespaces_->InNear<bool>(
      [&] { return PingAddress(Address(Namespaces::kSilent), 400, nullptr, GetParam()); });
  int64_t elapsed = MsSince(start);
  EXPECT_FALSE(answered);
  // Shows that the wait really took place: a failure at once, say in sending, would also return
  // false. The bound lies 50 ms under the timeout to leave some slack.
  EXPECT_GE(elapsed, 350);
  EXPECT_LT(elapsed, 3000);
}

TEST_P(PingAddressTest, ZeroOrNegativeTimeoutDoesNotWait) {
  // EchoExchange treats a negative timeout as zero, which leaves a single poll that does not wait.
  for (int32_t timeout_ms : {0, -5}) {
    auto start = Clock::now();
    bool answered = namespaces_->InNear<bool>(
        [&] { return PingAddress(Address(Namespaces::kSilent), timeout_ms, nullptr, GetParam()); });
    EXPECT_FALSE(answered);
    EXPECT_LT(MsSince(start), 1000) << timeout_ms;
  }
}

// The two kinds get here differently: the datagram socket reports the ICMP error through recvfrom,
// while on the raw socket Classify recognizes the request quoted in the message. Ending within
// half of the 10 s timeout shows that the error was noticed.
TEST_P(PingAddressTest, DestinationUnreachableFailsWithoutWaitingForTheTimeout) {
  auto start = Clock::now();
  bool answered = namespaces_->InNear<bool>(
      [&] { return PingAddress(Address(Namespaces::kUnreachable), 10000, nullptr, GetParam()); });
  EXPECT_FALSE(answered);
  EXPECT_LT(MsSince(start), 5000);
}

TEST_P(PingAddressTest, WakeEndsTheWaitOnASilentHost) {
  WakeEvent wake;
  // Must precede the thread: a failed assertion returns from the test, and destroying a thread
  // that was not joined ends the program.
  ASSERT_TRUE(wake.valid());
  Clock::time_point signalled;
  // The signal may come before or during the wait; either way the probe must
  // give up soon after it instead of waiting out its 20 s.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    signalled = Clock::now();
    wake.Signal();
  });
  bool answered = namespaces_->InNear<bool>(
      [&] { return PingAddress(Address(Namespaces::kSilent), 20000, &wake, GetParam()); });
  // The join also makes `signalled` safe to read here, as the other thread writes it without a
  // lock.
  waker.join();
  EXPECT_FALSE(answered);
  EXPECT_LT(MsSince(signalled), 1000);
}

// PingAddress does not check the event up front; the first poll in EchoExchange finds it already
// signalled.
TEST_P(PingAddressTest, SignalledWakeFailsAtOnce) {
  WakeEvent wake;
  wake.Signal();
  auto start = Clock::now();
  bool answered = namespaces_->InNear<bool>(
      [&] { return PingAddress(Address(Namespaces::kSilent), 20000, &wake, GetParam()); });
  EXPECT_FALSE(answered);
  EXPECT_LT(MsSince(start), 1000);
}

INSTANTIATE_TEST_SUITE_P(SocketKinds, PingAddressTest,
                         ::testing::Values(IcmpSocketKind::kDatagram, IcmpSocketKind::kRaw),
                         [](const ::testing::TestParamInfo<IcmpSocketKind>& info) {
                           // Becomes the suffix of the test's name, so it must be unique for each
                           // kind and free of spaces.
                           return info.param == IcmpSocketKind::kRaw ? "Raw" : "Datagram";
                         });

// The same check through PingHost, which looks at the event once after resolving and then leaves
// it to the poll.
TEST_F(PingNamespaceTest, PingHostReturnsSoonAfterWake) {
  WakeEvent wake;
  Clock::time_point signalled;
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    signalled = Clock::now();
    wake.Signal();
  });
  bool answered =
      namespaces_->InNear<bool>([&] { return PingHost(Namespaces::kSilent, 20000, &wake); });
  waker.join();
  EXPECT_FALSE(answered);
  EXPECT_LT(MsSince(signalled), 1000);
}

}  // namespace
}  // namespace vyr
