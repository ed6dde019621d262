// A thread object with a terminate request, in the style the service's
// threads are written in: the creator constructs the object, calls Start()
// at once ("created running"), and later asks it to end with Terminate()
// and waits with WaitFor(). No thread frees itself; whoever stops a thread
// frees it, and only after WaitFor() has reported that it ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vyr {

/// Names the calling thread as tools (ps, top, /proc) show it; at most 15
/// characters are kept.
void SetCurrentThreadName(const char* name);

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  /// Joins the thread. The owner must have seen WaitFor() return true, or
  /// never started it; destroying an object whose thread still runs is a
  /// programming error and aborts.
  virtual ~Thread();

  /// Starts Execute() on a new OS thread. Returns false (and logs nothing)
  /// when the thread cannot be created or was started before.
  bool Start();

  /// Sets the terminate request and wakes any Sleep() of this thread.
  void Terminate();

  /// True once Terminate() has been called.
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

  /// Waits up to timeout_ms for Execute() to return. True when the thread has
  /// ended (or was never started); the OS thread is then joined.
  bool WaitFor(uint32_t timeout_ms);

  /// True while Execute() has been started and has not returned.
  bool Running() const;

  /// Ends the thread's WaitEvent() at once. A wake that comes while the
  /// thread is not in WaitEvent() is kept for its next one, so an event
  /// raised while the thread works is never missed. Safe from any thread.
  void Wake();

 protected:
  /// The thread body. It must test Terminated() at every pass of its loop.
  virtual void Execute() = 0;

  /// Sleeps up to ms milliseconds; returns early (false) when the terminate
  /// request is set, so that no wait of a thread keeps it from ending.
  bool Sleep(uint32_t ms);

  /// Waits until MonotonicMs() reaches due_ms, until Wake() or until the
  /// terminate request, whichever comes first; takes a pending wake. A due
  /// time already past returns at once. False when the terminate request is
  /// set. The one way a thread with nothing to do waits for its next work.
  bool WaitEvent(uint64_t due_ms);

  /// Waits n seconds; returns early (false) only on the terminate request,
  /// which it sees at once. A Wake() does not end it: the wake stays pending
  /// for the next WaitEvent().
  bool WaitSeconds(uint32_t seconds);

  /// Called by Terminate() after the request is set, on the terminating
  /// thread; a body that blocks in something other than Sleep() overrides it
  /// to wake that wait.
  virtual void OnTerminate() {}

 private:
  void Run();
  bool WaitUntilMs(uint64_t due_ms, bool wake_ends);

  std::thread thread_;
  std::atomic<bool> terminated_{false};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  bool finished_ = false;
  bool woken_ = false;  // guarded by mutex_
};

}  // namespace vyr
