#include "service/monitoring/http_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "service/monitoring/http_probe_test.h"
#include "service/monitoring/linux/http_probe_helper.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// True when this process has no child left, reaped or not.
bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// The owner uid of the loopback TCP socket whose local port is `port` and
// whose peer port is `peer_port`, from /proc/net/tcp; -1 when not found.
long SocketOwner(int port, int peer_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long uid = -1;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid;
    auto port_of = [](const std::string& endpoint) {
      return std::stoi(endpoint.substr(endpoint.find(':') + 1), nullptr, 16);
    };
    if (port_of(local) == port && port_of(remote) == peer_port) return uid;
  }
  return -1;
}

// The whole program probes through the helper just built. The probe's
// contract, the same on Windows, is tested in http_probe_contract_test.cc;
// here is the helper's side of it.
class HelperEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { setenv("VYR_HTTP_PROBE", VYR_BIN_DIR "/vyr_http_probe", 1); }
};
[[maybe_unused]] ::testing::Environment* const kHelperEnvironment =
    ::testing::AddGlobalTestEnvironment(new HelperEnvironment);

// Every probe's helper is reaped, whatever the answer.
TEST_F(HttpProbeTest, AnsweredProbesLeaveNoChild) {
  ASSERT_GT(server_.port(), 0);
  for (const char* path : {"/ok", "/chain1", "/missing", "/status500", "/loop"}) {
    HttpProbe(server_.Address(path), nullptr);
  }
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(HttpProbeTest, HelperReportsTheFinalStatus) {
  ASSERT_GT(server_.port(), 0);
  struct Case {
    const char* path;
    int status;
  };
  const Case cases[] = {{"/chain1", 200}, {"/found", 302}, {"/moved-to-missing", 404}};
  for (const Case& c : cases) {
    int status = -1;
    RunHttpProbeHelper(HttpProbeHelperPath(), "http://" + server_.Address(c.path), 10000, nullptr,
                       &status);
    EXPECT_EQ(status, c.status) << c.path;
  }
}

TEST_F(HttpProbeTest, HelperOutlivesAReaderThatWentAway) {
  ASSERT_GT(server_.port(), 0);
  // The daemon may give up on a helper and close its end of the pipe; the
  // helper must then end by itself, not by SIGPIPE.
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  const std::string helper = HttpProbeHelperPath();
  const std::string url = "http://" + server_.Address("/ok");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    signal(SIGPIPE, SIG_DFL);
    execl(helper.c_str(), helper.c_str(), url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The helper takes an https entry to TLS: against the plain server, a
// transfer failure without a status.
TEST_F(HttpProbeTest, HttpsEntryIsFetchedOverTls) {
  ASSERT_GT(server_.port(), 0);
  int status = -1;
  auto start = Clock::now();
  EXPECT_FALSE(RunHttpProbeHelper(HttpProbeHelperPath(),
                                  BuildProbeUrl("https://" + server_.Address("/ok")),
                                  HttpProbeLimitMs(), nullptr, &status));
  EXPECT_EQ(status, 0);
  EXPECT_LT(MsSince(start), 10000);
  EXPECT_FALSE(HttpProbe("HTTPS://" + server_.Address("/ok"), nullptr));
  EXPECT_EQ(RequestsFor("/ok"), 0u);
}

// Started as root, the helper makes its request as its own system user, or
// as "nobody" where that user does not exist.
TEST_F(HttpProbeTest, TransferRunsAsTheHelpersUser) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper gives up root only when started as root";
  const passwd* user = getpwnam(kHttpProbeUser);
  if (user == nullptr) user = getpwnam("nobody");
  ASSERT_NE(user, nullptr) << "neither " << kHttpProbeUser << " nor nobody exists";
  std::mutex mutex;
  long client_uid = -2;
  test::LoopbackHttpServer whoami([&](const test::HttpRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    client_uid = SocketOwner(request.peer_port, whoami.port());
    return test::HttpReply{200, "", "seen"};
  });
  ASSERT_GT(whoami.port(), 0);
  ASSERT_TRUE(HttpProbe(whoami.Address("/whoami"), nullptr));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_NE(client_uid, -1) << "client socket not found in /proc/net/tcp";
  EXPECT_EQ(client_uid, long(user->pw_uid));
}

TEST_F(HttpProbeTest, SilentServerLeavesNoChild) {
  test::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  test::ScopedEnv timeout("VYR_HTTP_PROBE_TIMEOUT_S", "1");
  EXPECT_FALSE(HttpProbe(silent.Address(), nullptr));
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(HttpProbeTest, WakeAbortsAWaitingProbe) {
  test::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  WakeEvent wake;
  ASSERT_TRUE(wake.valid());
  Clock::time_point signalled = Clock::now();
  std::thread waker([&] {
    // Signal once the helper's connection has arrived, so the probe is waiting.
    EXPECT_TRUE(silent.Accept(10000));
    signalled = Clock::now();
    wake.Signal();
  });
  bool reachable = HttpProbe(silent.Address(), &wake);
  waker.join();
  EXPECT_FALSE(reachable);
  EXPECT_LT(MsSince(signalled), 1000);
  EXPECT_TRUE(NoChildLeft());
}

TEST(RunHttpProbeHelperTest, KillsAndReapsAHelperThatOverrunsItsLimit) {
  test::TempDir folder;
  const std::string script = folder / "hang";
  test::WriteFile(script, "#!/bin/sh\nexec sleep 30\n", 0755);
  auto start = Clock::now();
  EXPECT_FALSE(RunHttpProbeHelper(script, "http://127.0.0.1/", 300, nullptr, nullptr));
  EXPECT_LT(MsSince(start), 3000);
  EXPECT_TRUE(NoChildLeft());
}

// A helper that is missing or broken names its fault; one that answers, even
// with a failure of the network or the server, has none.
TEST(RunHttpProbeHelperTest, MissingOrBrokenHelperNamesItsFault) {
  test::TempDir folder;
  const std::string dir = folder.path();
  auto script = [&](const std::string& name, const std::string& body, mode_t mode) {
    test::WriteFile(folder / name, "#!/bin/sh\n" + body + "\n", mode);
    return folder / name;
  };
  const struct {
    std::string helper;
    std::string fault;
  } cases[] = {
      {dir + "/missing", "cannot be started: No such file or directory"},
      {script("not-executable", "echo 200", 0644), "cannot be started: Permission denied"},
      {script("crashes", "kill -SEGV $$", 0755), "ended by signal 11 (SIGSEGV)"},
      {script("no-library", "exit 127", 0755), "exited with code 127"},
      {script("setup", "exit 3", 0755), "could not set itself up (exit code 3)"},
      {script("garbage", "echo hello", 0755), "gave no status (exit code 0)"},
      {script("hangs", "exec sleep 30", 0755), "did not end within 300 ms and was killed"},
      {script("no-answer", "exit 2", 0755), ""},
      {script("not-found", "echo 404; exit 1", 0755), ""},
      {script("reachable", "echo 302", 0755), ""},
  };
  for (const auto& c : cases) {
    std::string fault = "stale";
    RunHttpProbeHelper(c.helper, "http://127.0.0.1/", 300, nullptr, nullptr, &fault);
    EXPECT_EQ(fault, c.fault) << c.helper;
  }
  EXPECT_TRUE(NoChildLeft());
}

TEST(HttpProbeHelperPathTest, InstalledFolderUnlessBesideOrOverridden) {
  test::ScopedEnv helper("VYR_HTTP_PROBE", std::nullopt);
  // This test program is built into the test folder, where no helper lies:
  // the installed layout's helper folder is named, relative to the program.
  const std::string installed = VYR_TEST_BIN_DIR "/../libexec/vyr_lumo/vyr_http_probe";
  ASSERT_NE(access(VYR_TEST_BIN_DIR "/vyr_http_probe", F_OK), 0);
  EXPECT_EQ(HttpProbeHelperPath(), installed);
  helper.Set("");
  EXPECT_EQ(HttpProbeHelperPath(), installed);
  helper.Set("/opt/elsewhere/probe");
  EXPECT_EQ(HttpProbeHelperPath(), "/opt/elsewhere/probe");
}

}  // namespace
}  // namespace vyr
