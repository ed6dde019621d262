// Warnings and errors in the journal, with their priority, through the
// journal's own datagram protocol.
#include "platform/service_events.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vyr {

void ReportServiceEvent(const std::string& source, ServiceEvent event, const std::string& text) {
  const EventType type = TypeOf(event);
  // Information is in the log's copy on standard error, which the journal
  // has already.
  if (type == EventType::kInformation) return;
  // Fields "NAME=value" a line each, as long as no value holds a line end
  // (the log's texts hold none).
  std::string message = type == EventType::kWarning ? "PRIORITY=4" : "PRIORITY=3";
  message += "\nSYSLOG_IDENTIFIER=" + source +
             "\nVYR_EVENT=" + std::to_string(static_cast<unsigned>(event)) + "\nMESSAGE=";
  for (char c : text) message += c == '\n' ? ' ' : c;
  message += '\n';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Tests give a socket of their own.
  const char* socket_path = std::getenv("VYR_LUMO_JOURNAL_SOCKET");
  if (socket_path == nullptr || *socket_path == '\0') socket_path = "/run/systemd/journal/socket";
  std::strncpy(addr.sun_path, socket_path, sizeof addr.sun_path - 1);
  ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           sizeof addr);
  ::close(fd);
}

}  // namespace vyr
