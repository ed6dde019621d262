// Linux only: the echo exchange of PingHost over a chosen kind of ICMP socket.
#pragma once

#include <cstdint>

#include "platform/wake_event.h"
#include "service/monitoring/ping.h"

namespace vyr {

/// How the echo request is sent: an unprivileged ICMP datagram socket (allowed
/// when the caller's group lies in net.ipv4.ping_group_range) or a raw socket
/// (needs CAP_NET_RAW).
enum class IcmpSocketKind { kDatagram, kRaw };

/// The echo exchange of PingHost for an already resolved, non-zero address,
/// over the given kind of socket. False also when that socket can't be opened.
bool PingAddress(Ipv4Address address, int32_t timeout_ms, const WakeEvent* wake,
                 IcmpSocketKind kind);

}  // namespace vyr
