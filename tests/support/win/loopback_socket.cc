// The loopback sockets of the tests over Windows Sockets.
#include "tests/support/loopback_socket.h"

// Windows Sockets' headers before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

namespace vyr::test {
namespace {

// Windows Sockets are set up once for the test program, before its first
// socket, and stay so to its end.
bool Started() {
  // The static's initializer runs once, even with several threads calling, and its result is kept:
  // after a failed start, every later call returns false too.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET Handle(Socket socket) { return static_cast<SOCKET>(socket); }

Socket Ours(SOCKET socket) {
  return socket == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(socket);
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  return address;
}

// True when select reports the socket readable: a connection waits on a listener, or a connected
// socket has data or has reached its end. A timeout (0) and an error (SOCKET_ERROR) both give
// false.
bool Ready(Socket socket, int timeout_ms) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(Handle(socket), &ready);
  // 1500 ms becomes 1 s and 500000 µs. A negative timeout passes a null pointer to select instead,
  // which waits without limit.
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return ::select(0, &ready, nullptr, nullptr, timeout_ms < 0 ? nullptr : &limit) == 1;
}

}  // namespace

Socket ListenOnLoopback(int* port) {
  if (!Started()) return kNoSocket;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  // Port 0 lets the system choose a free port; getsockname then overwrites `address` with the one
  // bound, which is why it comes after bind.
  sockaddr_in address = Loopback(0);
  int size = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  *port = ntohs(address.sin_port);
  return Ours(s);
}

Socket ConnectToLoopback(int port) {
  if (!Started()) return kNoSocket;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  const sockaddr_in address = Loopback(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  return Ours(s);
}

Socket AcceptWithin(Socket listener, int timeout_ms, int* peer_port) {
  // Waiting in select first gives accept its time limit, as accept has none of its own.
  if (!Ready(listener, timeout_ms)) return kNoSocket;
  sockaddr_in peer{};
  int size = sizeof peer;
  const SOCKET s = ::accept(Handle(listener), reinterpret_cast<sockaddr*>(&peer), &size);
  if (s == INVALID_SOCKET) return kNoSocket;
  if (peer_port != nullptr) *peer_port = ntohs(peer.sin_port);
  return Ours(s);
}

int ReceiveSome(Socket socket, char* buffer, size_t size, int timeout_ms) {
  if (!Ready(socket, timeout_ms)) return -1;
  // At the end of the stream the socket counts as readable, so recv returns 0 here, distinct from
  // the -1 of a timeout.
  return ::recv(Handle(socket), buffer, static_cast<int>(size), 0);
}

bool SendAll(Socket socket, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data: if it takes 6 of 10 bytes, the next call starts at
    // offset 6 with 4 left. Empty data returns true without a call.
    const int n =
        ::send(Handle(socket), data.data() + sent, static_cast<int>(data.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The handle stays open after this; CloseSocket still has to release it.
void ShutDown(Socket socket) { ::shutdown(Handle(socket), SD_BOTH); }

void CloseSocket(Socket socket) {
  if (socket != kNoSocket) ::closesocket(Handle(socket));
}

}  // namespace vyr::test
