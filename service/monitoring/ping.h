// ICMP echo probe and IPv4 host name resolution for the connectivity monitor.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "platform/wake_fd.h"

namespace vyr {

/// How the echo request is sent: an unprivileged ICMP datagram socket (allowed
/// when the caller's group lies in net.ipv4.ping_group_range) or a raw socket
/// (needs CAP_NET_RAW).
enum class IcmpSocketKind { kDatagram, kRaw };

/// Fills `address` with the first IPv4 address of `host` (a name or a dotted
/// address in any form the classic resolver accepted, such as "127.1") and
/// returns true; on any failure sets it to 0.0.0.0 and returns false.
bool ResolveHostAddress(const std::string& host, in_addr* address);

/// Sends one ICMP echo request without payload to `host` and returns true only
/// when the matching echo reply arrives within `timeout_ms`. An error answer
/// from the network (destination unreachable, time exceeded) is a failure.
/// False without sending anything for an empty host, a host that does not
/// resolve, and 0.0.0.0. A `timeout_ms` of zero or less looks once for a reply
/// that is already there and does not wait. Returns within about 100 ms when
/// `wake` (may be null) is signalled, also when it was signalled before the
/// call. Uses a datagram socket where the system allows it, else a raw one.
bool PingHost(const std::string& host, int32_t timeout_ms, const WakeFd* wake);

/// The echo exchange of PingHost for an already resolved, non-zero address,
/// over the given kind of socket. False also when that socket can't be opened.
bool PingAddress(in_addr address, int32_t timeout_ms, const WakeFd* wake, IcmpSocketKind kind);

}  // namespace vyr
