/*
 * Tests the HTTP probe by letting the helper program send requests to an httplib server on
 * loopback. HttpProbeTest starts that server once for the suite, on a thread of its own; its
 * handlers record request headers, a count and the client's uid in static fields that the tests
 * read under the same mutex. SilentServer plays a peer that takes a connection and sends no reply,
 * for the timeout and wake cases. The RunHttpProbeHelperTest cases put shell scripts in the
 * helper's place to bring about faults, and several tests end by checking that no child process is
 * left behind.
 */
#include "service/monitoring/http_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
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

#include "service/monitoring/linux/http_probe_helper.h"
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
  // The first line holds the column titles and has no socket to parse.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    long uid = -1;
    // The uid is the eighth field: the two queue sizes are joined by a colon, as are the timer's
    // two values, so each pair reads as one word.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid;
    auto port_of = [](const std::string& endpoint) {
      // Address and port are written in hexadecimal: an endpoint ending in ":1F90" has port 8080.
      return std::stoi(endpoint.substr(endpoint.find(':') + 1), nullptr, 16);
    };
    // Both ends of a loopback connection are listed, so the port pair must match in this order to
    // pick the wanted end and not its peer.
    if (port_of(local) == port && port_of(remote) == peer_port) return uid;
  }
  return -1;
}

class HttpProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The helper is started with this process's environment, so what is set or cleared here also
    // reaches it.
    setenv("VYR_HTTP_PROBE", VYR_BIN_DIR "/vyr_http_probe", 1);
    unsetenv("VYR_HTTP_PROBE_TIMEOUT_S");
    // A proxy inherited from the machine running the tests could take the loopback requests away
    // from the server below.
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
    setenv("no_proxy", "*", 1);

    server_ = new httplib::Server();
    httplib::Server& s = *server_;
    s.Get("/ok", [](const httplib::Request& request, httplib::Response& response) {
      // Handlers run on the server's threads while the tests read these fields from their own.
      std::lock_guard<std::mutex> lock(mutex_);
      user_agent_ = request.get_header_value("User-Agent");
      cache_control_ = request.get_header_value("Cache-Control");
      pragma_ = request.get_header_value("Pragma");
      ok_count_++;
      response.set_content("fine", "text/plain");
    });
    auto redirect = [&s](const char* from, const char* to, int status) {
      // The handler outlives this call, so it captures its own copy of the target. An empty target
      // leaves out the Location header, which makes the redirect status itself the final answer.
      std::string target = to;
      s.Get(from, [target, status](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        if (!target.empty()) response.set_header("Location", target);
      });
    };
    redirect("/found", "", 302);
    redirect("/moved", "", 301);
    redirect("/not-modified", "", 304);
    redirect("/found-to-ok", "/ok", 302);
    redirect("/moved-to-ok", "/ok", 301);
    redirect("/moved-to-missing", "/missing", 301);
    // The chain mixes redirect kinds: 302 to /chain2, 307 to /chain3, 303 to /moved-to-ok, 301 to
    // /ok, which answers 200.
    redirect("/chain1", "/chain2", 302);
    redirect("/chain2", "/chain3", 307);
    redirect("/chain3", "/moved-to-ok", 303);
    // Points to itself, so it ends only when the client gives up following.
    redirect("/loop", "/loop", 302);
    s.Get("/status500",
          [](const httplib::Request&, httplib::Response& response) { response.status = 500; });
    // A body that never ends: the probe must not wait for it.
    s.Get("/endless", [](const httplib::Request&, httplib::Response& response) {
      // The declared length is 1 GiB, sent as 1024 bytes about every 20 ms, so reading it whole
      // would take hours, far beyond the probe's limit.
      response.set_content_provider(1 << 30, "application/octet-stream",
                                    [](size_t, size_t, httplib::DataSink& sink) {
                                      static const char chunk[1024] = {};
                                      // Checked on each round so that the handler can end when the
                                      // suite is torn down, even with a client still connected.
                                      while (!stopping_) {
                                        if (!sink.is_writable()) return false;
                                        sink.write(chunk, sizeof(chunk));
                                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                      }
                                      return false;
                                    });
    });
    s.Get("/whoami", [](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> lock(mutex_);
      // The client's local port is the server's remote port, hence this order. The lookup runs
      // before the response is sent, while the client still holds its socket.
      client_uid_ = SocketOwner(request.remote_port, port_);
      response.set_content("seen", "text/plain");
    });
    // Binding before the thread starts makes the port known to the tests, and the system's choice
    // of a free port avoids clashes.
    port_ = s.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // The socket listens already; connections queue until the loop accepts.
    server_thread_ = new std::thread([] { server_->listen_after_bind(); });
  }

  static void TearDownTestSuite() {
    // Set ahead of stop() so that a running /endless handler leaves its loop; otherwise the join
    // could wait on it.
    stopping_ = true;
    server_->stop();
    server_thread_->join();
    delete server_thread_;
    delete server_;
  }

  static std::string Host(const std::string& path) {
    return "127.0.0.1:" + std::to_string(port_) + path;
  }

  static httplib::Server* server_;
  static std::thread* server_thread_;
  static int port_;
  static std::atomic<bool> stopping_;
  static std::mutex mutex_;
  static std::string user_agent_;
  static std::string cache_control_;
  static std::string pragma_;
  // Counts over the whole suite, so a test has to compare it before and after its own requests.
  static int ok_count_;
  static long client_uid_;
};

httplib::Server* HttpProbeTest::server_ = nullptr;
std::thread* HttpProbeTest::server_thread_ = nullptr;
int HttpProbeTest::port_ = 0;
std::atomic<bool> HttpProbeTest::stopping_{false};
std::mutex HttpProbeTest::mutex_;
std::string HttpProbeTest::user_agent_;
std::string HttpProbeTest::cache_control_;
std::string HttpProbeTest::pragma_;
int HttpProbeTest::ok_count_ = 0;
// Starts at -2 to differ from the -1 that SocketOwner returns when it finds no matching socket.
long HttpProbeTest::client_uid_ = -2;

// A listening socket on loopback that takes connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // The port is left at zero, so the system picks one and getsockname reads it back. If a step
    // fails, port_ stays 0, which the tests assert against.
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentServer() {
    if (accepted_ >= 0) close(accepted_);
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

  /// Waits up to timeout_ms for a connection and keeps it open.
  bool Accept(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    // The connection is held until the destructor; closing it earlier would end the helper's
    // request instead of leaving it waiting.
    accepted_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted_ >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int accepted_ = -1;
};

TEST(BuildProbeUrlTest, PrefixRules) {
  struct Case {
    const char* host;
    const char* url;
  };
  const Case cases[] = {
      {"example.org", "http://example.org"},
      {"example.org/status/check", "http://example.org/status/check"},
      {"http://example.org/", "http://example.org/"},
      {"HTTP://Example.org/", "HTTP://Example.org/"},
      {"example.org/?next=http://other.org", "example.org/?next=http://other.org"},
      {"https://example.org/", "https://example.org/"},
      {"HTTPS://example.org/", "HTTPS://example.org/"},
      {"example.org/?next=https://other.org", "http://example.org/?next=https://other.org"},
      {"", "http://"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildProbeUrl(c.host), c.url) << c.host;
}

TEST_F(HttpProbeTest, FinalStatusDecides) {
  struct Case {
    const char* path;
    bool reachable;
  };
  const Case cases[] = {
      {"/ok", true},
      {"/found", true},  // a 302 without a target stays the final answer
      {"/found-to-ok", true},
      {"/moved-to-ok", true},
      {"/chain1", true},
      {"/moved", false},
      {"/moved-to-missing", false},
      {"/not-modified", false},
      {"/missing", false},
      {"/status500", false},
      {"/loop", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HttpProbe(Host(c.path), nullptr), c.reachable) << c.path;
  }
  // Each probe above started a helper, so a single one left unreaped would show here.
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(HttpProbeTest, HelperReportsTheFinalStatus) {
  struct Case {
    const char* path;
    int status;
  };
  const Case cases[] = {{"/chain1", 200}, {"/found", 302}, {"/moved-to-missing", 404}};
  for (const Case& c : cases) {
    // Starts at -1, a value the call does not produce, so a status that was not written fails the
    // comparison.
    int status = -1;
    RunHttpProbeHelper(HttpProbeHelperPath(), "http://" + Host(c.path), 10000, nullptr, &status);
    EXPECT_EQ(status, c.status) << c.path;
  }
}

TEST_F(HttpProbeTest, HelperOutlivesAReaderThatWentAway) {
  // The daemon may give up on a helper and close its end of the pipe; the
  // helper must then end by itself, not by SIGPIPE.
  int out[2];
  // The read end is closed before the fork, so no process holds one and the helper's first write
  // meets a broken pipe.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  const std::string helper = HttpProbeHelperPath();
  const std::string url = "http://" + Host("/ok");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    // An ignored SIGPIPE would survive the exec and hide whether the helper deals with it by
    // itself.
    signal(SIGPIPE, SIG_DFL);
    execl(helper.c_str(), helper.c_str(), url.c_str(), static_cast<char*>(nullptr));
    // Reached only when the exec fails; 127 then fails the exit code check below, and _exit skips
    // the test program's own cleanup in the child.
    _exit(127);
  }
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(HttpProbeTest, UrlAsWrittenWithUpperCasePrefix) {
  EXPECT_TRUE(HttpProbe("HTTP://" + Host("/ok"), nullptr));
}

TEST_F(HttpProbeTest, SendsUserAgentAndRefusesCaches) {
  ASSERT_TRUE(HttpProbe(Host("/ok"), nullptr));
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(user_agent_, "InetURL:/1.0");
  EXPECT_EQ(cache_control_, "no-cache");
  EXPECT_EQ(pragma_, "no-cache");
}

TEST_F(HttpProbeTest, DoesNotReadTheBody) {
  // With the body read, this transfer would run into the 60 s bound and fail.
  auto start = Clock::now();
  EXPECT_TRUE(HttpProbe(Host("/endless"), nullptr));
  EXPECT_LT(MsSince(start), 10000);
}

TEST_F(HttpProbeTest, HttpsEntryIsFetchedOverTls) {
  int ok_before;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken before the requests, because earlier tests have raised the count; a fallback to plain
    // HTTP would raise it again.
    ok_before = ok_count_;
  }
  // The plain server can't complete a TLS handshake: a transfer failure, no status.
  int status = -1;
  auto start = Clock::now();
  EXPECT_FALSE(RunHttpProbeHelper(HttpProbeHelperPath(), BuildProbeUrl("https://" + Host("/ok")),
                                  HttpProbeLimitMs(), nullptr, &status));
  // RunHttpProbeHelper sets 0 at its start, and it stays 0 when the helper prints no three-digit
  // status.
  EXPECT_EQ(status, 0);
  EXPECT_LT(MsSince(start), 10000);
  EXPECT_FALSE(HttpProbe("HTTPS://" + Host("/ok"), nullptr));
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(ok_count_, ok_before);
}

// Started as root, the helper makes its request as its own system user, or
// as "nobody" where that user does not exist.
TEST_F(HttpProbeTest, TransferRunsAsTheHelpersUser) {
  if (geteuid() != 0) GTEST_SKIP() << "the helper gives up root only when started as root";
  const passwd* user = getpwnam(kHttpProbeUser);
  if (user == nullptr) user = getpwnam("nobody");
  ASSERT_NE(user, nullptr) << "neither " << kHttpProbeUser << " nor nobody exists";
  ASSERT_TRUE(HttpProbe(Host("/whoami"), nullptr));
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_NE(client_uid_, -1) << "client socket not found in /proc/net/tcp";
  EXPECT_EQ(client_uid_, long(user->pw_uid));
}

TEST_F(HttpProbeTest, SilentServerIsBoundedByTheTimeout) {
  SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  // The helper's bound becomes 1 s and the caller's limit 6000 ms. Ending below 5000 ms therefore
  // shows that the helper stopped by itself and was not killed at the limit.
  test::ScopedEnv timeout("VYR_HTTP_PROBE_TIMEOUT_S", "1");
  auto start = Clock::now();
  bool reachable = HttpProbe("127.0.0.1:" + std::to_string(silent.port()) + "/", nullptr);
  int64_t elapsed = MsSince(start);
  EXPECT_FALSE(reachable);
  // Somewhat less than the full second, to leave room for timer differences.
  EXPECT_GE(elapsed, 900);
  EXPECT_LT(elapsed, 5000);
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(HttpProbeTest, WakeAbortsAWaitingProbe) {
  SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  WakeEvent wake;
  ASSERT_TRUE(wake.valid());
  Clock::time_point signalled = Clock::now();
  std::thread waker([&] {
    // Signal once the helper's connection has arrived, so the probe is waiting.
    EXPECT_TRUE(silent.Accept(10000));
    // Written in the waker thread and read after the join, so the two accesses do not race.
    signalled = Clock::now();
    wake.Signal();
  });
  bool reachable = HttpProbe("127.0.0.1:" + std::to_string(silent.port()) + "/", &wake);
  waker.join();
  EXPECT_FALSE(reachable);
  // Counted from the signal, not from the start of the probe, so the helper's start-up time plays
  // no part.
  EXPECT_LT(MsSince(signalled), 1000);
  EXPECT_TRUE(NoChildLeft());
}

TEST(RunHttpProbeHelperTest, KillsAndReapsAHelperThatOverrunsItsLimit) {
  test::TempDir folder;
  const std::string script = folder / "hang";
  // With exec, sleep replaces the shell and keeps its pid. It would run for 30 s against a limit
  // of 300 ms, so returning within 3 s shows that it was killed.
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
  // Writes a shell script with the given mode and returns its path; mode 0644 leaves out the
  // execute bit, so the spawn itself fails.
  auto script = [&](const std::string& name, const std::string& body, mode_t mode) {
    test::WriteFile(folder / name, "#!/bin/sh\n" + body + "\n", mode);
    return folder / name;
  };
  // The last three have no fault: exit 2 means no status, while 404 with exit 1 and 302 with exit
  // 0 print three digits. "garbage" also exits with 0, but "hello" is not a status.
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
    // The old text must be gone afterwards, also where the expected fault is empty.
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

TEST(HttpProbeLimitMsTest, SixtySecondsPlusMarginUnlessShortenedForTests) {
  struct Case {
    const char* value;
    int64_t limit_ms;
  };
  // "1" gives 1 * 1000 + 5000 = 6000 ms. "0" and "61" lie just outside the accepted range and "x"
  // reads as 0, so these keep the default of 65000 ms.
  const Case cases[] = {{nullptr, 65000}, {"1", 6000},   {"60", 65000},
                        {"0", 65000},     {"61", 65000}, {"x", 65000}};
  for (const Case& c : cases) {
    test::ScopedEnv timeout("VYR_HTTP_PROBE_TIMEOUT_S",
                            c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(HttpProbeLimitMs(), c.limit_ms) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace vyr
