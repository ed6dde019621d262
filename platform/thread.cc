#include "platform/thread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/tick.h"

namespace vyr {
namespace {
// One round of a wait: a due time that never comes (UINT64_MAX) must not
// overflow the clock's arithmetic.
constexpr uint64_t kLongestWaitMs = 24ull * 3600 * 1000;
}  // namespace

void SetCurrentThreadName(const char* name) {
  char shortened[16] = {};
  for (size_t i = 0; i + 1 < sizeof shortened && name[i] != '\0'; ++i) shortened[i] = name[i];
  pthread_setname_np(pthread_self(), shortened);
}

Thread::~Thread() {
  std::unique_lock lock(mutex_);
  if (started_ && !finished_) {
    // Freeing the object of a running thread would be a use-after-free in
    // that thread; the stop sequences leak such an object instead.
    std::fputs("vyr: thread object destroyed while its thread runs\n", stderr);
    std::abort();
  }
  lock.unlock();
  if (thread_.joinable()) thread_.join();
}

bool Thread::Start() {
  std::lock_guard lock(mutex_);
  if (started_) return false;
  try {
    thread_ = std::thread(&Thread::Run, this);
  } catch (const std::system_error&) {
    return false;
  }
  started_ = true;
  return true;
}

void Thread::Run() {
  try {
    Execute();
  } catch (...) {
    // A body must not throw; if one does, the thread still ends cleanly so
    // that its owner's WaitFor() sees it.
    std::fputs("vyr: thread body ended by an exception\n", stderr);
  }
  std::lock_guard lock(mutex_);
  finished_ = true;
  cv_.notify_all();
}

void Thread::Terminate() {
  {
    std::lock_guard lock(mutex_);
    terminated_.store(true, std::memory_order_release);
    cv_.notify_all();
  }
  OnTerminate();
}

bool Thread::WaitFor(uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  if (!started_) return true;
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return finished_; }))
    return false;
  lock.unlock();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return true;
}

bool Thread::Running() const {
  std::lock_guard lock(mutex_);
  return started_ && !finished_;
}

void Thread::Wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  // After letting go of the mutex: the woken thread takes it at once.
  cv_.notify_all();
}

bool Thread::WaitUntilMs(uint64_t due_ms, bool wake_ends) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (Terminated()) return false;
    if (wake_ends && woken_) {
      woken_ = false;
      return true;
    }
    // The condition variable runs on the steady clock, the schedules on
    // MonotonicMs(): wait for the difference and look again, so that a wait
    // never ends early and an adjusted clock costs one more round at most.
    const uint64_t now = MonotonicMs();
    if (now >= due_ms) return true;
    cv_.wait_for(lock, std::chrono::milliseconds(std::min<uint64_t>(due_ms - now, kLongestWaitMs)));
  }
}

bool Thread::Sleep(uint32_t ms) { return WaitUntilMs(MonotonicMs() + ms, false); }

bool Thread::WaitEvent(uint64_t due_ms) { return WaitUntilMs(due_ms, true); }

bool Thread::WaitSeconds(uint32_t seconds) {
  return WaitUntilMs(MonotonicMs() + static_cast<uint64_t>(seconds) * 1000, false);
}

}  // namespace vyr
