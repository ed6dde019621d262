// ICMP echo probe through the system's ICMP echo service (iphlpapi), and host
// name resolution through WinSock.
#include "service/monitoring/ping.h"

// WinSock's headers before windows.h, the ICMP ones after it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/win/owned_handle.h"

namespace vyr {
namespace {

// The echo service stores one reply record, the 8 bytes of an ICMP error's
// data and its own I/O status block in the reply buffer.
constexpr DWORD kReplySize = 128;
static_assert(kReplySize >= sizeof(ICMP_ECHO_REPLY) + 8 + 2 * sizeof(void*));

// What the echo service writes while a request is in flight: the reply
// buffer and the event it signals when the request ends (an answer, its own
// time-out, an error, or a cancel). Both must live until that event, also
// when PingHost has stopped waiting for it.
struct EchoRequest {
  KernelHandle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  alignas(8) unsigned char reply[kReplySize] = {};
};

// Requests given up while the echo service still held them: each is freed
// by a later probe once the service has ended it (its event is set, no
// later than the request's own time-out). Closing the echo handle does not
// end a request everywhere (under Wine it runs on to its time-out), so
// freeing it at once could let a late reply write into freed memory. No
// thread-pool wait frees them: under Wine the pool's wait thread now and
// then failed an assertion on such a wait, which ends the process. The
// monitor gives up at most one request: its wake event stays set, and later
// probes send nothing; what is still held at the end of the process goes
// with it. (Under Wine a program that ends with three or more requests in
// flight leaves the ICMP service of its prefix hung.)
class GivenUpRequests {
 public:
  void Add(EchoRequest* request) {
    std::lock_guard lock(mutex_);
    FreeEndedLocked();
    // Without room in the list the request is left to the end of the
    // process: a few hundred bytes are better than a write into freed memory.
    try {
      requests_.push_back(request);
    } catch (const std::bad_alloc&) {
    }
  }

  /// Frees the requests that the echo service has ended.
  void FreeEnded() {
    std::lock_guard lock(mutex_);
    FreeEndedLocked();
  }

 private:
  void FreeEndedLocked() {
    std::erase_if(requests_, [](EchoRequest* request) {
      if (::WaitForSingleObject(request->done.get(), 0) != WAIT_OBJECT_0) return false;
      delete request;
      return true;
    });
  }

  std::mutex mutex_;
  std::vector<EchoRequest*> requests_;
};

GivenUpRequests& GivenUp() {
  static GivenUpRequests* requests = new GivenUpRequests;  // never destroyed: see above
  return *requests;
}

// True when the buffer holds an echo reply from `target` itself; an error
// report of the network (destination unreachable, time exceeded) is none.
bool IsAnswerFrom(EchoRequest* request, IPAddr target) {
  if (::IcmpParseReplies(request->reply, kReplySize) == 0) return false;
  ICMP_ECHO_REPLY reply;
  std::memcpy(&reply, request->reply, sizeof(reply));
  return reply.Status == IP_SUCCESS && reply.Address == target;
}

// Waits for the request or the wake event; true when the request ended.
bool WaitForEnd(const EchoRequest& request, const WakeEvent* wake, DWORD limit_ms) {
  HANDLE handles[2] = {request.done.get(), nullptr};
  DWORD count = 1;
  if (wake != nullptr && wake->valid()) handles[count++] = static_cast<HANDLE>(wake->handle());
  return ::WaitForMultipleObjects(count, handles, FALSE, limit_ms) == WAIT_OBJECT_0;
}

// Beyond the request's own time-out, the time the echo service is given to
// report its end before the probe stops waiting for it.
constexpr DWORD kEndGraceMs = 1000;

}  // namespace

bool ResolveHostAddress(const std::string& host, Ipv4Address* address) {
  *address = Ipv4Address{};
  if (host.empty()) return false;
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  // The classic numeric forms ("127.1", "0x7f.1") first, as the classic
  // look-up does; then names and the rest through the resolver.
  const unsigned long numeric = ::inet_addr(host.c_str());
  if (numeric != INADDR_NONE) {
    std::memcpy(address->octets, &numeric, sizeof(address->octets));
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0) {
      for (addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
          const sockaddr_in* found = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
          std::memcpy(address->octets, &found->sin_addr, sizeof(address->octets));
          break;
        }
      }
      ::freeaddrinfo(result);
    }
  }
  ::WSACleanup();
  return !address->IsZero();
}

bool PingHost(const std::string& host, int32_t timeout_ms, const WakeEvent* wake) {
  if (host.empty()) return false;
  Ipv4Address address;
  // 0.0.0.0 would reach the local host and report a dead link as alive.
  if (!ResolveHostAddress(host, &address)) return false;
  if (wake != nullptr && wake->Signalled()) return false;
  IPAddr target;
  std::memcpy(&target, address.octets, sizeof(target));

  GivenUp().FreeEnded();
  HANDLE icmp = ::IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) return false;
  auto* request = new (std::nothrow) EchoRequest;
  if (request == nullptr || !request->done) {
    delete request;
    ::IcmpCloseHandle(icmp);
    return false;
  }
  // The echo service takes no time-out of 0; the shortest one looks for an
  // answer that is there at once.
  const DWORD timeout = timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : 1;
  const DWORD stored = ::IcmpSendEcho2(icmp, request->done.get(), nullptr, nullptr, target, nullptr,
                                       0, nullptr, request->reply, kReplySize, timeout);
  bool answered = false;
  bool in_flight = false;
  if (stored != 0) {
    answered = IsAnswerFrom(request, target);
  } else if (::GetLastError() == ERROR_IO_PENDING) {
    if (WaitForEnd(*request, wake, timeout + kEndGraceMs)) {
      answered = IsAnswerFrom(request, target);
    } else {
      in_flight = true;
    }
  }
  ::IcmpCloseHandle(icmp);
  if (in_flight) {
    GivenUp().Add(request);
  } else {
    delete request;
  }
  return answered;
}

}  // namespace vyr
