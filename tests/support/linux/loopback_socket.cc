// The loopback sockets of the tests over the Linux socket calls.
#include "tests/support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vyr::test {
namespace {

sockaddr_in Loopback(int port) {
  // Zeroes the whole structure first; port and address then go in network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// A negative timeout waits without limit, as the HTTP server's accepting thread does. A peer that
// closed also counts as ready, so the call that follows returns at once instead of waiting.
bool Ready(Socket socket, int timeout_ms) {
  pollfd p{static_cast<int>(socket), POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

}  // namespace

Socket ListenOnLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  // Binding to port 0 lets the system choose a free one; getsockname then writes the chosen port
  // over the 0 in address.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

Socket ConnectToLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  const sockaddr_in address = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

Socket AcceptWithin(Socket listener, int timeout_ms, int* peer_port) {
  if (!Ready(listener, timeout_ms)) return kNoSocket;
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  const int fd = ::accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&peer), &size,
                           SOCK_CLOEXEC);
  if (fd < 0) return kNoSocket;
  if (peer_port != nullptr) *peer_port = ntohs(peer.sin_port);
  return fd;
}

int ReceiveSome(Socket socket, char* buffer, size_t size, int timeout_ms) {
  // A timeout gives -1 like an error does, while 0 means the peer has finished sending, so callers
  // can treat anything up to 0 as the end.
  if (!Ready(socket, timeout_ms)) return -1;
  ssize_t n;
  while ((n = ::recv(static_cast<int>(socket), buffer, size, 0)) < 0 && errno == EINTR) {
  }
  return static_cast<int>(n);
}

bool SendAll(Socket socket, const std::string& data) {
  size_t sent = 0;
  // One send may take only part of the data: if 600 of 1024 bytes go out, the next pass offers the
  // remaining 424.
  while (sent < data.size()) {
    // MSG_NOSIGNAL: a peer that went away is an error here, not SIGPIPE.
    const ssize_t n =
        ::send(static_cast<int>(socket), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Ends both directions but keeps the descriptor open, so a thread still using it sees the end of
// the stream and not a reused number.
void ShutDown(Socket socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

void CloseSocket(Socket socket) {
  if (socket != kNoSocket) ::close(static_cast<int>(socket));
}

}  // namespace vyr::test
