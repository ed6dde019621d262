// The system's sleep and hibernation, as a service learns of them: before
// the PC sleeps, while the service may still act, and after it has woken.
#pragma once

#include <memory>
#include <string>

namespace vyr {

/// What a service does when the PC sleeps and wakes. Called on the watch's
/// own thread (Linux) or the service control handler's (Windows), one call
/// at a time.
class SleepHandler {
 public:
  /// The PC is about to sleep or hibernate: returns once what must not run
  /// across the sleep has stopped. The system waits for the return, a few
  /// seconds at most.
  virtual void Suspend() = 0;
  /// The PC has woken from sleep or hibernation (or its sleep failed).
  virtual void Resume() = 0;
  /// The watch can no longer hold the sleep back for Suspend() (the lock
  /// was refused after a wake-up) or has ended on its own (the system bus
  /// went away), `why`.
  virtual void WatchLost(const std::string& why) = 0;

 protected:
  ~SleepHandler() = default;
};

/// Tells a SleepHandler of the PC's sleep and wake-up. Linux: logind's
/// PrepareForSleep on the system bus, under a delay inhibitor lock that is
/// released once Suspend() has returned and taken again at each wake-up.
/// Windows: the power events of the service control manager, which the
/// service host passes on to the watch that runs (one per process).
class SleepWatch {
 public:
  SleepWatch();
  ~SleepWatch();
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;

  /// Starts telling `handler`; false, with *why, when the PC's sleep cannot
  /// be watched (no system bus, no logind, a lock refused), and nothing is
  /// called. `handler` must outlive Stop().
  bool Start(SleepHandler& handler, std::string* why);

  /// Ends the watch: once it returns no call of the handler runs or comes.
  /// Also done by the destructor.
  void Stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vyr
