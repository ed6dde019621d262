/*
 * Answers HTTP on loopback from inside the test process. One thread accepts connections and starts
 * a thread for each, which reads the head, parses and records the request, runs the test's
 * handler, sends the reply and closes. These threads and the callers of Requests() share the lists
 * of sockets and requests under one mutex, and an atomic flag tells the loops to stop. Shutdown
 * depends on its order: the accepting thread ends first, then the open connections are cut, then
 * their threads are joined.
 */
#include "tests/support/http_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace vyr::test {
namespace {

constexpr int kRequestTimeoutMs = 5000;

// A request's head is text; anything else (a TLS handshake, for one) is no
// request of this server's.
bool LooksLikeText(const std::string& text) {
  // Reading as unsigned char keeps bytes from 0x80 up positive, so the first test catches them. A
  // TLS handshake record begins with 0x16, which the second test catches.
  for (unsigned char c : text)
    if (c >= 0x7f || (c < 0x20 && c != '\r' && c != '\n' && c != '\t')) return false;
  return true;
}

// The first two spaces bound the target: in "GET /a?b HTTP/1.1" a is 3 and b is 8, so the four
// characters from index 4 are taken. With fewer than two spaces the target stays empty.
HttpRequest Parse(const std::string& text) {
  HttpRequest request;
  size_t line_end = text.find("\r\n");
  const std::string first = text.substr(0, line_end);
  const size_t a = first.find(' ');
  const size_t b = a == std::string::npos ? a : first.find(' ', a + 1);
  request.method = first.substr(0, a);
  if (b != std::string::npos) request.target = first.substr(a + 1, b - a - 1);
  // Once no further CRLF is found, line_end - start is a huge count that substr cuts to the rest
  // of the text, and the loop ends after that line.
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = text.find("\r\n", start);
    const std::string line = text.substr(start, line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t value = line.find_first_not_of(' ', colon + 1);
    request.headers[name] = value == std::string::npos ? "" : line.substr(value);
  }
  return request;
}

}  // namespace

std::string HttpRequest::Header(const std::string& name) const {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ListenOnLoopback(&port_);
  if (listener_ == kNoSocket) {
    port_ = 0;
    return;
  }
  // Started last, when the listener and port are set. Without a listener no thread exists, and the
  // destructor skips the wake-up.
  accepter_ = std::thread([this] { AcceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stopping_ = true;
  if (accepter_.joinable()) {
    // A connection of its own wakes the accepting thread, which then sees
    // the stop.
    const Socket wake = ConnectToLoopback(port_);
    accepter_.join();
    CloseSocket(wake);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shut down rather than closed: a blocked receive or send returns, while the descriptor stays
    // with Serve, which closes it.
    for (Socket s : open_) ShutDown(s);
  }
  // Joined without the lock, because Close needs it to finish. The list no longer grows, as the
  // accepting thread has ended.
  for (std::thread& t : connections_) t.join();
  CloseSocket(listener_);
}

std::string LoopbackHttpServer::Address(const std::string& path) const {
  return "127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> LoopbackHttpServer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::AcceptLoop() {
  for (;;) {
    int peer_port = 0;
    const Socket client = AcceptWithin(listener_, -1, &peer_port);
    if (stopping_) {
      CloseSocket(client);
      return;
    }
    if (client == kNoSocket) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // Listed before its thread starts, so that Close finds the socket to erase.
    open_.push_back(client);
    connections_.emplace_back([this, client, peer_port] { Serve(client, peer_port); });
  }
}

void LoopbackHttpServer::Serve(Socket client, int peer_port) {
  std::string text;
  char buffer[2048];
  bool text_only = true;
  while (text_only && text.find("\r\n\r\n") == std::string::npos) {
    const int n = ReceiveSome(client, buffer, sizeof buffer, kRequestTimeoutMs);
    // A timeout or a peer that closed ends the reading; what came so far is still parsed, recorded
    // and answered.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    text_only = LooksLikeText(text);
  }
  if (!text_only) {
    // Refused at once, as a web server does, and not counted as a request.
    SendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    Close(client);
    return;
  }
  HttpRequest request = Parse(text);
  request.peer_port = peer_port;
  {
    // Recorded before the reply, so a client that has its answer finds the request in Requests().
    // The lock is released before the handler runs, which may therefore call Requests() itself.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  const HttpReply reply = handler_(request);
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
  if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
  if (reply.endless) {
    head += "Content-Length: 1073741824\r\nConnection: close\r\n\r\n";
    const std::string chunk(1024, 'x');
    bool open = SendAll(client, head);
    // At 1024 bytes every 20 ms the announced length would take over five hours, so in practice a
    // failed send or the stop ends this loop.
    while (open && !stopping_) {
      open = SendAll(client, chunk);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    head +=
        "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    SendAll(client, head + reply.body);
  }
  Close(client);
}

void LoopbackHttpServer::Close(Socket client) {
  // Erasing and closing under one lock keeps the destructor from shutting down a descriptor number
  // that was closed and given out again.
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(std::find(open_.begin(), open_.end(), client));
  CloseSocket(client);
}

SilentListener::SilentListener() {
  listener_ = ListenOnLoopback(&port_);
  if (listener_ == kNoSocket) port_ = 0;
}

SilentListener::~SilentListener() {
  for (Socket s : accepted_) CloseSocket(s);
  CloseSocket(listener_);
}

std::string SilentListener::Address() const { return "127.0.0.1:" + std::to_string(port_) + "/"; }

bool SilentListener::Accept(int timeout_ms) {
  const Socket s = AcceptWithin(listener_, timeout_ms);
  if (s == kNoSocket) return false;
  accepted_.push_back(s);
  return true;
}

int ClosedLoopbackPort() {
  int port = 0;
  const Socket s = ListenOnLoopback(&port);
  if (s == kNoSocket) return 0;
  // The system picked this port as free, and closing gives it up; nothing reserves it afterwards.
  CloseSocket(s);
  return port;
}

}  // namespace vyr::test
