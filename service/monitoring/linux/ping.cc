/*
 * Sends one ICMP echo request to an IPv4 host and tells whether that host answered in time.
 * PingHost resolves a name and picks a datagram ICMP socket or, failing that, a raw one;
 * PingAddress takes a ready address and a fixed kind of socket. Both end in EchoExchange, which
 * sends the request and then polls the socket and the optional wake event, while Classify judges
 * each message received. False does not tell the cause: a failed look-up, a missing socket, an
 * ICMP error, a wake and a timeout look alike. Calls share only the atomic sequence counter.
 */
#include "service/monitoring/ping.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "service/monitoring/linux/ping_socket.h"

namespace vyr {
namespace {

// The raw socket's receive filter (linux/icmp.h, which clashes with the libc
// headers): a set bit drops that ICMP type before it is queued.
constexpr int kIcmpFilter = 1;
struct IcmpFilter {
  uint32_t blocked_types;
};

constexpr size_t kEchoHeaderSize = 8;

class Socket {
 public:
  // Takes over fd and closes it at the end of the scope; a negative fd is accepted and left alone,
  // so callers may wrap first and test afterwards.
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One's complement sum of big-endian 16-bit words, with the carries folded back in, then inverted.
// For the words 0800, 0000, 1234 and 0001 (hex) the sum is 1a35 and the result e5ca.
uint16_t InternetChecksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size % 2) sum += data[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void Write16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// For the waiting loop, kNone means keep waiting, kReply ends it with success and kError ends it
// with failure.
enum class Answer { kNone, kReply, kError };

// What one ICMP message (header first) means for our request.
Answer Classify(const uint8_t* icmp, size_t size, in_addr source, in_addr target, uint16_t id,
                uint16_t seq) {
  // Also keeps the subtraction for quoted_size below from wrapping around.
  if (size < kEchoHeaderSize) return Answer::kNone;
  uint8_t type = icmp[0];
  if (type == ICMP_ECHOREPLY) {
    // A raw socket sees echo replies meant for other processes too, so address, identifier and
    // sequence must all match.
    bool match =
        source.s_addr == target.s_addr && Read16(icmp + 4) == id && Read16(icmp + 6) == seq;
    return match ? Answer::kReply : Answer::kNone;
  }
  if (type != ICMP_DEST_UNREACH && type != ICMP_TIME_EXCEEDED) return Answer::kNone;
  // An error quotes the IP header and the first 8 bytes of our request.
  const uint8_t* quoted = icmp + kEchoHeaderSize;
  size_t quoted_size = size - kEchoHeaderSize;
  if (quoted_size < sizeof(iphdr)) return Answer::kNone;
  // The low four bits count 4-byte words: a first byte of 0x45 gives 5 * 4 = 20 bytes, the least a
  // valid header can have.
  size_t ihl = (quoted[0] & 0x0f) * 4u;
  if (ihl < sizeof(iphdr) || quoted_size < ihl + kEchoHeaderSize) return Answer::kNone;
  iphdr ip;
  std::memcpy(&ip, quoted, sizeof(ip));
  const uint8_t* request = quoted + ihl;
  // The error may come from a router on the way, so the quoted destination is compared with the
  // target, not the sender of the error.
  bool ours = ip.protocol == IPPROTO_ICMP && ip.daddr == target.s_addr && request[0] == ICMP_ECHO &&
              Read16(request + 4) == id && Read16(request + 6) == seq;
  return ours ? Answer::kError : Answer::kNone;
}

// Starts at a value derived from the process id, so that processes tend to use different numbers:
// pid 1000 gives 7919000 mod 65536 = 54680. It wraps from 65535 to 0.
std::atomic<uint16_t> next_sequence{static_cast<uint16_t>(getpid() * 7919u)};

int OpenIcmpSocket(IcmpSocketKind kind) {
  int type = kind == IcmpSocketKind::kRaw ? SOCK_RAW : SOCK_DGRAM;
  // Non-blocking, because EchoExchange reads until EAGAIN; a blocking socket would hold it there
  // past its deadline.
  return socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
}

bool EchoExchange(const Socket& sock, bool raw, in_addr address, int32_t timeout_ms,
                  const WakeEvent* wake);

in_addr InAddr(const Ipv4Address& address) {
  in_addr result;
  static_assert(sizeof(result.s_addr) == sizeof(address.octets));
  // s_addr holds the octets in network order, which is written order.
  std::memcpy(&result.s_addr, address.octets, sizeof(address.octets));
  return result;
}

}  // namespace

bool ResolveHostAddress(const std::string& host, Ipv4Address* address) {
  *address = Ipv4Address{};
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  for (addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
      const in_addr found = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
      std::memcpy(address->octets, &found.s_addr, sizeof(address->octets));
      break;
    }
  }
  freeaddrinfo(result);
  return !address->IsZero();
}

bool PingAddress(Ipv4Address address, int32_t timeout_ms, const WakeEvent* wake,
                 IcmpSocketKind kind) {
  if (address.IsZero()) return false;
  Socket sock(OpenIcmpSocket(kind));
  if (sock.fd() < 0) return false;
  return EchoExchange(sock, kind == IcmpSocketKind::kRaw, InAddr(address), timeout_ms, wake);
}

namespace {

bool EchoExchange(const Socket& sock, bool raw, in_addr address, int32_t timeout_ms,
                  const WakeEvent* wake) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr = address;
  if (raw) {
    // Types 0, 3 and 11 stay clear: ~0x809 = 0xfffff7f6.
    IcmpFilter filter{
        ~((1u << ICMP_ECHOREPLY) | (1u << ICMP_DEST_UNREACH) | (1u << ICMP_TIME_EXCEEDED))};
    setsockopt(sock.fd(), SOL_RAW, kIcmpFilter, &filter, sizeof(filter));
  } else {
    // Either makes the kernel report an ICMP error for our request as a
    // socket error instead of dropping it; kernels differ in which they honour.
    int on = 1;
    setsockopt(sock.fd(), IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
    if (connect(sock.fd(), reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) return false;
  }

  const uint16_t seq = next_sequence.fetch_add(1);
  uint16_t id = static_cast<uint16_t>(getpid());
  uint8_t request[kEchoHeaderSize] = {ICMP_ECHO, 0, 0, 0, 0, 0, 0, 0};
  Write16(request + 4, id);
  Write16(request + 6, seq);
  // Must come last: the checksum covers the identifier and sequence, and its own field must still
  // be zero.
  Write16(request + 2, InternetChecksum(request, sizeof(request)));
  if (sendto(sock.fd(), request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&target),
             sizeof(target)) != static_cast<ssize_t>(sizeof(request))) {
    return false;
  }
  if (!raw) {
    // The kernel replaces the identifier of a datagram socket's requests with
    // the socket's port and hands it only replies that carry it.
    sockaddr_in local{};
    socklen_t local_size = sizeof(local);
    if (getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) return false;
    id = ntohs(local.sin_port);
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
  // poll skips a negative descriptor, so without a wake event the second entry never fires.
  pollfd fds[2] = {{sock.fd(), POLLIN, 0}, {wake != nullptr ? wake->handle() : -1, POLLIN, 0}};
  for (;;) {
    // Recomputed on each pass, so unrelated packets and interrupted polls can't stretch the
    // timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    int ready = poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) return false;
    // Checked before the socket: a wake wins over a reply that is ready at the same moment.
    if (ready > 0 && (fds[1].revents & POLLIN)) return false;
    // Accepts more than POLLIN, since a pending socket error shows up as POLLERR and is fetched by
    // recvfrom.
    if (ready > 0 && fds[0].revents != 0) {
      for (;;) {
        uint8_t packet[1500];
        sockaddr_in from{};
        socklen_t from_size = sizeof(from);
        ssize_t n = recvfrom(sock.fd(), packet, sizeof(packet), 0,
                             reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          return false;  // an ICMP error reported on the connected datagram socket
        }
        const uint8_t* icmp = packet;
        size_t size = static_cast<size_t>(n);
        if (raw) {
          // A raw socket delivers the IP header too.
          if (size < sizeof(iphdr)) continue;
          size_t ihl = (packet[0] & 0x0f) * 4u;
          if (ihl < sizeof(iphdr) || size < ihl) continue;
          icmp += ihl;
          size -= ihl;
        }
        Answer answer = Classify(icmp, size, from.sin_addr, address, id, seq);
        if (answer == Answer::kReply) return true;
        if (answer == Answer::kError) return false;
      }
    }
    // Tested after the poll, so even a timeout of zero looks at the socket once.
    if (wait_ms == 0) return false;
  }
}

}  // namespace

bool PingHost(const std::string& host, int32_t timeout_ms, const WakeEvent* wake) {
  if (host.empty()) return false;
  Ipv4Address address;
  // 0.0.0.0 would reach the local host and report a dead link as alive.
  if (!ResolveHostAddress(host, &address)) return false;
  // The look-up can block and does not watch the wake event; nor does its duration count towards
  // timeout_ms.
  if (wake != nullptr && wake->Signalled()) return false;
  // The datagram socket needs no privilege where ping_group_range admits us.
  bool raw = false;
  int fd = OpenIcmpSocket(IcmpSocketKind::kDatagram);
  if (fd < 0) {
    raw = true;
    fd = OpenIcmpSocket(IcmpSocketKind::kRaw);
    if (fd < 0) return false;
  }
  Socket sock(fd);
  return EchoExchange(sock, raw, InAddr(address), timeout_ms, wake);
}

}  // namespace vyr
