// A small HTTP server on loopback in the test's own process, the same on
// both systems: one thread per connection, one request per connection, the
// answer from the test's handler. And a port that takes connections and
// never answers.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_socket.h"

namespace vyr::test {

/// What the server saw of one request.
struct HttpRequest {
  std::string method;
  std::string target;                          ///< the path with its query
  std::map<std::string, std::string> headers;  ///< names in lower case
  int peer_port = 0;                           ///< the client's port

  /// The target without its query.
  std::string path() const { return target.substr(0, target.find('?')); }
  /// The value of header `name` (lower case); empty when there is none.
  std::string Header(const std::string& name) const;
};

/// The server's answer to a request.
struct HttpReply {
  int status = 200;
  std::string location;  ///< a Location header when not empty
  std::string body;
  /// A body announced as 1 GiB that goes on, a chunk every 20 ms, until the
  /// client goes away or the server stops.
  bool endless = false;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  /// Listens on 127.0.0.1 at once; port() is 0 when it cannot.
  explicit LoopbackHttpServer(Handler handler);
  /// Ends every connection still open and waits for its thread.
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  /// "127.0.0.1:port" followed by `path`: a check address without a scheme.
  std::string Address(const std::string& path) const;
  /// The requests so far, in the order they came.
  std::vector<HttpRequest> Requests();

 private:
  void AcceptLoop();
  void Serve(Socket client, int peer_port);
  /// Closes a connection that Serve is done with.
  void Close(Socket client);

  Handler handler_;
  Socket listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;  // only the accepting thread adds
  std::vector<Socket> open_;              // connections being served
  std::vector<HttpRequest> requests_;
};

/// A listening port on 127.0.0.1 that takes connections when asked and never
/// answers; what it took stays open to its end.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  /// 0 when it could not listen.
  int port() const { return port_; }
  /// "127.0.0.1:port/".
  std::string Address() const;
  /// Waits up to `timeout_ms` for a connection and keeps it open.
  bool Accept(int timeout_ms);

 private:
  Socket listener_ = kNoSocket;
  int port_ = 0;
  std::vector<Socket> accepted_;
};

/// A port of 127.0.0.1 on which nothing listens (one that was just given
/// up); 0 when none could be had.
int ClosedLoopbackPort();

}  // namespace vyr::test
