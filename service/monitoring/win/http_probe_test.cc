#include "service/monitoring/http_probe.h"

// WinSock's headers before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/timing_slack.h"

namespace vyr {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { _putenv_s(name, value); }
  ~ScopedEnv() { _putenv_s(name_, ""); }

 private:
  const char* name_;
};

// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
SOCKET Listen(int* port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(s, 16) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  *port = ntohs(address.sin_port);
  return s;
}

// Waits up to `timeout_ms` for a connection on `listener`.
SOCKET AcceptWithin(SOCKET listener, int timeout_ms) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(listener, &ready);
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (select(0, &ready, nullptr, nullptr, &limit) != 1) return INVALID_SOCKET;
  return accept(listener, nullptr, nullptr);
}

// What the server saw of one request.
struct Seen {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

// A small HTTP server on loopback in this process: one thread per
// connection, one request per connection. Routes answer with a status and
// an optional Location; "/endless" sends a body that ends only when the
// server stops.
class Server {
 public:
  Server() {
    listener_ = Listen(&port_);
    if (listener_ != INVALID_SOCKET) accepter_ = std::thread([this] { AcceptLoop(); });
  }
  ~Server() {
    stopping_ = true;
    if (accepter_.joinable()) accepter_.join();
    closesocket(listener_);
    for (std::thread& t : connections_) t.join();
  }
  int port() const { return port_; }
  std::string Host(const std::string& path) const {
    return "127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  struct Route {
    int status;
    const char* location;
  };

  void AcceptLoop() {
    while (!stopping_) {
      SOCKET client = AcceptWithin(listener_, 100);
      if (client == INVALID_SOCKET) continue;
      connections_.emplace_back([this, client] { Serve(client); });
    }
  }

  void Serve(SOCKET client) {
    DWORD limit_ms = 5000;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms),
               sizeof(limit_ms));
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
      int n = recv(client, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    Seen seen = Parse(request);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(seen);
    }
    const std::string path = seen.path.substr(0, seen.path.find('?'));
    static const std::map<std::string, Route> routes = {
        {"/ok", {200, nullptr}},
        {"/found", {302, nullptr}},
        {"/found-to-ok", {302, "/ok"}},
        {"/moved", {301, nullptr}},
        {"/moved-to-ok", {301, "/ok"}},
        {"/moved-to-missing", {301, "/missing"}},
        {"/chain1", {302, "/chain2"}},
        {"/chain2", {307, "/chain3"}},
        {"/chain3", {303, "/moved-to-ok"}},
        {"/loop", {302, "/loop"}},
        {"/not-modified", {304, nullptr}},
        {"/status500", {500, nullptr}},
        {"/endless", {200, nullptr}},
    };
    auto route = routes.find(path);
    const Route r = route != routes.end() ? route->second : Route{404, nullptr};
    std::string answer = "HTTP/1.1 " + std::to_string(r.status) + " Status\r\n";
    if (r.location != nullptr) answer += std::string("Location: ") + r.location + "\r\n";
    if (path == "/endless") {
      answer += "Content-Length: 1073741824\r\nConnection: close\r\n\r\n";
      Send(client, answer);
      const std::string chunk(1024, 'x');
      while (!stopping_ && Send(client, chunk)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else {
      const std::string body = r.status == 304 ? "" : "fine";
      answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      Send(client, answer + body);
    }
    shutdown(client, SD_SEND);
    closesocket(client);
  }

  static bool Send(SOCKET client, const std::string& data) {
    return send(client, data.data(), static_cast<int>(data.size()), 0) ==
           static_cast<int>(data.size());
  }

  static Seen Parse(const std::string& request) {
    Seen seen;
    size_t line_end = request.find("\r\n");
    const std::string first = request.substr(0, line_end);
    size_t a = first.find(' ');
    size_t b = first.find(' ', a + 1);
    if (a != std::string::npos && b != std::string::npos)
      seen.path = first.substr(a + 1, b - a - 1);
    seen.headers["method"] = first.substr(0, a);
    while (line_end != std::string::npos) {
      size_t start = line_end + 2;
      line_end = request.find("\r\n", start);
      const std::string line = request.substr(start, line_end - start);
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t value = line.find_first_not_of(' ', colon + 1);
      seen.headers[name] = value == std::string::npos ? "" : line.substr(value);
    }
    return seen;
  }

  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::vector<std::thread> connections_;  // only the accepting thread adds
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// A listening socket that takes connections and never answers.
class SilentServer {
 public:
  SilentServer() { listener_ = Listen(&port_); }
  ~SilentServer() {
    for (SOCKET s : accepted_) closesocket(s);
    closesocket(listener_);
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_) + "/"; }
  bool valid() const { return listener_ != INVALID_SOCKET; }
  /// Waits up to timeout_ms for a connection and keeps it open.
  bool Accept(int timeout_ms) {
    SOCKET s = AcceptWithin(listener_, timeout_ms);
    if (s == INVALID_SOCKET) return false;
    accepted_.push_back(s);
    return true;
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::vector<SOCKET> accepted_;
};

class HttpProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    // Requests to loopback must not go to a proxy the environment names.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      _putenv_s(name, "");
    }
  }
  static void TearDownTestSuite() { WSACleanup(); }
};

TEST_F(HttpProbeTest, FinalStatusDecides) {
  Server server;
  ASSERT_GT(server.port(), 0);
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
      // Given up after 10 redirects, long before the probe's bound.
      {"/loop", false},
  };
  const auto start = Clock::now();
  for (const Case& c : cases) {
    std::string fault = "left over";
    EXPECT_EQ(HttpProbe(server.Host(c.path), nullptr, &fault), c.reachable) << c.path;
    EXPECT_EQ(fault, "") << c.path;
  }
  EXPECT_LT(MsSince(start), 20000);
  size_t loops = 0;
  for (const Seen& seen : server.Requests()) loops += seen.path == "/loop";
  EXPECT_GE(loops, 10u);
  EXPECT_LE(loops, 12u);
}

TEST_F(HttpProbeTest, RequestAsTheCheckAddressSaysWithoutCaches) {
  Server server;
  ASSERT_GT(server.port(), 0);
  EXPECT_TRUE(HttpProbe("HTTP://" + server.Host("/ok?from=probe"), nullptr));
  // Without the prefix and with it in another place the text is no URL.
  EXPECT_FALSE(HttpProbe(server.Host("/ok?next=http://other"), nullptr));
  EXPECT_FALSE(HttpProbe("", nullptr));
  const std::vector<Seen> seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/ok?from=probe");
  const std::map<std::string, std::string>& h = seen[0].headers;
  EXPECT_EQ(h.at("method"), "GET");
  EXPECT_EQ(h.count("user-agent") ? h.at("user-agent") : "", "InetURL:/1.0");
  EXPECT_EQ(h.count("cache-control") ? h.at("cache-control") : "", "no-cache");
  EXPECT_EQ(h.count("pragma") ? h.at("pragma") : "", "no-cache");
}

TEST_F(HttpProbeTest, DoesNotReadTheBody) {
  Server server;
  ASSERT_GT(server.port(), 0);
  const auto start = Clock::now();
  EXPECT_TRUE(HttpProbe(server.Host("/endless"), nullptr));
  EXPECT_LT(MsSince(start), 10000);
}

TEST_F(HttpProbeTest, HttpsEntryIsNoPlainRequest) {
  Server server;
  ASSERT_GT(server.port(), 0);
  // The plain server can't complete a TLS handshake: no status.
  ScopedEnv bound("VYR_HTTP_PROBE_TIMEOUT_S", "2");
  const auto start = Clock::now();
  EXPECT_FALSE(HttpProbe("https://" + server.Host("/ok"), nullptr));
  EXPECT_LT(MsSince(start), 10000);
  for (const Seen& seen : server.Requests()) EXPECT_NE(seen.path, "/ok");
}

TEST_F(HttpProbeTest, ClosedPortFails) {
  int port = 0;
  SOCKET s = Listen(&port);
  ASSERT_NE(s, INVALID_SOCKET);
  closesocket(s);
  const auto start = Clock::now();
  EXPECT_FALSE(HttpProbe("127.0.0.1:" + std::to_string(port) + "/", nullptr));
  EXPECT_LT(MsSince(start), 5000);
}

TEST_F(HttpProbeTest, SilentServerIsBoundedByTheDeadline) {
  SilentServer silent;
  ASSERT_TRUE(silent.valid());
  ScopedEnv bound("VYR_HTTP_PROBE_TIMEOUT_S", "1");
  const auto start = Clock::now();
  EXPECT_FALSE(HttpProbe(silent.Host(), nullptr));
  const int64_t elapsed = MsSince(start);
  // The tick behind the wait moves in steps of 16 ms.
  EXPECT_GE(elapsed, 950);
  EXPECT_LT(elapsed, 5000);
}

TEST_F(HttpProbeTest, WakeEndsAWaitingProbe) {
  SilentServer silent;
  ASSERT_TRUE(silent.valid());
  {
    // Signalled before the call: no connection is made.
    WakeEvent wake;
    wake.Signal();
    EXPECT_FALSE(HttpProbe(silent.Host(), &wake));
    EXPECT_FALSE(silent.Accept(0));
  }
  // The library's own work on the given-up request ends by the bound.
  ScopedEnv bound("VYR_HTTP_PROBE_TIMEOUT_S", "2");
  WakeEvent wake;
  ASSERT_TRUE(wake.valid());
  Clock::time_point signalled = Clock::now();
  std::thread waker([&] {
    // Signal once the probe's connection has arrived, so the probe waits.
    EXPECT_TRUE(silent.Accept(10000));
    signalled = Clock::now();
    wake.Signal();
  });
  EXPECT_FALSE(HttpProbe(silent.Host(), &wake));
  waker.join();
  EXPECT_LT(uint64_t(MsSince(signalled)), test::SlackMs(1000));
  // The given-up request runs out inside the library while these probes
  // run; the probes after it work as before.
  Server server;
  ASSERT_GT(server.port(), 0);
  EXPECT_FALSE(HttpProbe(silent.Host(), nullptr));
  EXPECT_TRUE(HttpProbe(server.Host("/ok"), nullptr));
}

}  // namespace
}  // namespace vyr
