// A loopback HTTP listener for the benchmarks: answers 200 to every request
// and 404 to "GET /missing...", or (silent) accepts and never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vyr::bench {

// Listens on a loopback port and handles connections one at a time on a background thread, from
// construction to destruction. A normal server reads once, replies and closes; a silent one keeps
// each connection open until the destructor, so clients go on waiting.
class Server {
 public:
  explicit Server(bool silent) : silent_(silent) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the system picks a free one, and getsockname reads it back.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() {
    // The flag is set before shutdown wakes the blocked accept, so the loop sees it and ends.
    // Joining before the closes means held_ needs no lock.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    for (int c : held_) close(c);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void Run() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      if (silent_) {
        held_.push_back(c);
        continue;
      }
      char buf[2048];
      ssize_t n = read(c, buf, sizeof buf);
      std::string request(buf, n > 0 ? static_cast<size_t>(n) : 0);
      static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      static const char kMissing[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      if (request.rfind("GET /missing", 0) == 0)
        (void)!write(c, kMissing, sizeof kMissing - 1);
      else
        (void)!write(c, kOk, sizeof kOk - 1);
      close(c);
    }
  }
  bool silent_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace vyr::bench
