// The few socket calls that the tests' loopback servers need, over the
// system's own sockets (linux/ and win/): TCP on 127.0.0.1 only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vyr::test {

/// A socket of the system; kNoSocket when there is none.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

/// A listening TCP socket on 127.0.0.1 with a port of the system's choice,
/// which goes to *port; kNoSocket when it cannot be had.
Socket ListenOnLoopback(int* port);

/// A connection to 127.0.0.1:port; kNoSocket when it cannot be made.
Socket ConnectToLoopback(int port);

/// Waits up to `timeout_ms` (less than 0: for good) for a connection on
/// `listener` and takes it; its peer's port goes to *peer_port when given.
/// kNoSocket when none came.
Socket AcceptWithin(Socket listener, int timeout_ms, int* peer_port = nullptr);

/// Reads what has come, waiting up to `timeout_ms` for something; the
/// number of bytes, 0 at the end of the stream, less than 0 on an error or
/// when nothing came in time.
int ReceiveSome(Socket socket, char* buffer, size_t size, int timeout_ms);

/// Sends all of `data`; false when the connection failed (never a signal).
bool SendAll(Socket socket, const std::string& data);

/// Ends the sending and receiving of a connection: a thread blocked in it
/// returns.
void ShutDown(Socket socket);

void CloseSocket(Socket socket);

}  // namespace vyr::test
