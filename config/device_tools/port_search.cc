/*
 * Looks for a board by opening the listed ports one after another, last to first, and asking each
 * for its identity. Each opened port gets its own receive loop, which is stopped before the port
 * is closed. Progress goes to the sink from the search thread, and the first port that replies
 * ends the search. A stop request ends it without a final result.
 */
#include "config/device_tools/port_search.h"

#include <memory>

namespace vyr::config {

bool SearchSkips(const std::string& port_name) {
  return port_name == "COM1" || port_name == "COM2" || port_name == "ttyS0" || port_name == "ttyS1";
}

TPortSearchThread::TPortSearchThread(std::vector<std::string> ports, PortSearchSink& sink)
    : ports_(std::move(ports)),
      sink_(sink),
      link_(search_port_, search_slot_, kConfigLink,
            LinkWaits{.stop_requested = [this] { return Terminated(); },
                      .sleep = [this](uint32_t ms) { Sleep(ms); }}) {}

TPortSearchThread::~TPortSearchThread() {
  StopReceiveLoop();
  search_port_.Close();
}

void TPortSearchThread::StopReceiveLoop() {
  if (!receive_loop_) return;
  receive_loop_->Terminate();
  while (!receive_loop_->WaitFor(1000)) {
  }
  receive_loop_.reset();
}

// On failure the port is left closed and *why holds the reason; on success receive_loop_ is
// running and the port is ready for the identity query.
bool TPortSearchThread::OpenSearchPort(const std::string& name, PortOpenError* why) {
  StopReceiveLoop();
  search_port_.Close();
  if (!search_port_.Open(9600, kPortPathPrefix + name, nullptr, why)) return false;
  auto loop = std::make_unique<TComRcvThread>(search_port_, search_slot_, kSearchReceivePauseMs);
  if (!loop->Start()) {
    search_port_.Close();
    *why = PortOpenError::kOther;
    return false;
  }
  receive_loop_ = std::move(loop);
  return true;
}

void TPortSearchThread::Execute() {
  sink_.SearchStarted();
  bool found = false;
  for (auto it = ports_.rbegin(); it != ports_.rend() && !Terminated(); ++it) {
    const std::string& name = *it;
    if (SearchSkips(name)) continue;
    sink_.TryingPort(name);
    PortOpenError why = PortOpenError::kNone;
    if (!OpenSearchPort(name, &why)) {
      sink_.PortPassed(name, why);
      continue;
    }
    // The port stays open until the next try or the end closes it.
    const std::string reply = link_.QueryDeviceIdentity();
    if (reply.empty()) {
      // A stop also ends the query with an empty reply; that says nothing about the port, so it is
      // not reported as passed.
      if (!Terminated()) sink_.PortPassed(name, PortOpenError::kNone);
      continue;
    }
    // Closed before it is reported, so that whoever acts on the report finds
    // the port free.
    StopReceiveLoop();
    search_port_.Close();
    sink_.DeviceFound(name, reply);
    found = true;
    break;
  }
  // Also reached after a find, where both calls have nothing left to do; after a silent last port
  // they release it.
  StopReceiveLoop();
  search_port_.Close();
  if (!found && !Terminated()) sink_.NothingFound();
}

}  // namespace vyr::config
