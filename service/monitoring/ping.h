// ICMP echo probe and IPv4 host name resolution for the connectivity monitor.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wake_event.h"

namespace vyr {

/// An IPv4 address as its four octets in written order: "192.0.2.1" is
/// {192, 0, 2, 1}.
struct Ipv4Address {
  uint8_t octets[4] = {0, 0, 0, 0};

  /// True for 0.0.0.0.
  bool IsZero() const { return (octets[0] | octets[1] | octets[2] | octets[3]) == 0; }
  /// The dotted text, "192.0.2.1".
  std::string Text() const {
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
           std::to_string(octets[2]) + "." + std::to_string(octets[3]);
  }
  bool operator==(const Ipv4Address&) const = default;
};

/// Fills `address` with the first IPv4 address of `host` (a name or a dotted
/// address in any form the classic resolver accepted, such as "127.1") and
/// returns true; on any failure sets it to 0.0.0.0 and returns false.
bool ResolveHostAddress(const std::string& host, Ipv4Address* address);

/// Sends one ICMP echo request without payload to `host` and returns true only
/// when the matching echo reply arrives within `timeout_ms`. An error answer
/// from the network (destination unreachable, time exceeded) is a failure.
/// False without sending anything for an empty host, a host that does not
/// resolve, and 0.0.0.0. A `timeout_ms` of zero or less looks once for a reply
/// that is already there and does not wait. Returns within about 100 ms when
/// `wake` (may be null) is signalled, also when it was signalled before the
/// call. On Linux it uses an ICMP datagram socket where the system allows it,
/// else a raw one (linux/ping_socket.h); on Windows the system's ICMP echo service.
bool PingHost(const std::string& host, int32_t timeout_ms, const WakeEvent* wake);

}  // namespace vyr
