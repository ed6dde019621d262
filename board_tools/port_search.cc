#include "board_tools/port_search.h"

namespace vyr::config {

bool SearchSkips(const std::string& port_name) {
  return port_name == "COM1" || port_name == "COM2" || port_name == "ttyS0" || port_name == "ttyS1";
}

TPortSearchThread::TPortSearchThread(std::vector<std::string> ports, PortSearchSink& sink)
    : ports_(std::move(ports)), sink_(sink), session_(kConfigLink, kSearchReceivePauseMs) {}

void TPortSearchThread::Execute() {
  sink_.SearchStarted();
  bool found = false;
  for (auto it = ports_.rbegin(); it != ports_.rend() && !Terminated(); ++it) {
    const std::string& name = *it;
    if (SearchSkips(name)) continue;
    sink_.TryingPort(name);
    PortOpenError why = PortOpenError::kNone;
    if (!session_.Open(name, &why)) {
      sink_.PortPassed(name, why);
      continue;
    }
    // The port stays open until the next try or the end closes it.
    const std::string reply = session_.QueryIdentity();
    if (reply.empty()) {
      if (!Terminated()) sink_.PortPassed(name, PortOpenError::kNone);
      continue;
    }
    // Closed before it is reported, so that whoever acts on the report finds
    // the port free.
    session_.Close();
    sink_.DeviceFound(name, reply);
    found = true;
    break;
  }
  session_.Close();
  if (!found && !Terminated()) sink_.NothingFound();
}

}  // namespace vyr::config
