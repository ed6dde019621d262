// The PC's sleep from the service control manager's power events, which
// the service host's control handler passes on to the one watch that runs.
#include "platform/sleep_watch.h"

#include <windows.h>

#include <mutex>

#include "platform/win/service_install.h"

namespace vyr {

struct SleepWatch::State {
  SleepHandler* handler = nullptr;
};

namespace {

// The watch that runs, held while its handler is called: a Stop() waits
// for a call in progress.
std::mutex watch_mutex;
SleepWatch::State* running_watch = nullptr;

}  // namespace

void DeliverPowerEvent(unsigned long event_type) {
  std::lock_guard lock(watch_mutex);
  if (running_watch == nullptr) return;
  switch (event_type) {
    case PBT_APMSUSPEND:
      running_watch->handler->Suspend();
      break;
    // Sent at every wake-up, whether a user is present or not.
    case PBT_APMRESUMEAUTOMATIC:
      running_watch->handler->Resume();
      break;
    default:
      break;
  }
}

SleepWatch::SleepWatch() = default;

SleepWatch::~SleepWatch() { Stop(); }

bool SleepWatch::Start(SleepHandler& handler, std::string*) {
  Stop();
  state_ = std::make_unique<State>();
  state_->handler = &handler;
  std::lock_guard lock(watch_mutex);
  running_watch = state_.get();
  return true;
}

void SleepWatch::Stop() {
  if (!state_) return;
  {
    std::lock_guard lock(watch_mutex);
    if (running_watch == state_.get()) running_watch = nullptr;
  }
  state_.reset();
}

}  // namespace vyr
