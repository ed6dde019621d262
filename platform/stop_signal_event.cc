/*
 * Turns pending stop signals into a readable descriptor: the constructor opens a signalfd, and
 * Take() reads one signal from it per call.
 */
#include "platform/stop_signal_event.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace vyr {
namespace {

OsHandle OpenStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Non-blocking, so that with nothing pending the read in Take() fails at once and gives 0.
  const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  return fd >= 0 ? fd : kNoOsHandle;
}

}  // namespace

StopSignalEvent::StopSignalEvent() : handle_(OpenStopSignals()) {}

StopSignalEvent::~StopSignalEvent() {
  if (handle_ != kNoOsHandle) close(handle_);
}

int StopSignalEvent::Take() const {
  if (handle_ == kNoOsHandle) return 0;
  signalfd_siginfo info{};
  return read(handle_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)
             ? static_cast<int>(info.ssi_signo)
             : 0;
}

}  // namespace vyr
