// The receive thread and its one-reply mailbox: the thread reads the port in a
// loop and hands each burst (one reply) to the thread that runs transactions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "device_link/byte_port.h"
#include "platform/thread.h"
#include "platform/wake_event.h"

namespace vyr {

inline constexpr int32_t kReplyBufferSize = 128;

/// Pauses before each read: the service and the port search poll slowly,
/// the configuration program's device thread quickly.
inline constexpr uint32_t kServiceReceivePauseMs = 50;
inline constexpr uint32_t kConfigReceivePauseMs = 10;
inline constexpr uint32_t kSearchReceivePauseMs = 50;

/// One-reply mailbox. Only the receive thread writes reply_buffer and
/// reply_length, and only while reply_ready is clear; only the consumer reads
/// them, and only after it saw reply_ready set. reply_ready goes from clear to
/// set only in the receive thread (release) and back only in the consumer.
struct ReplySlot {
  uint8_t reply_buffer[kReplyBufferSize] = {};
  int32_t reply_length = 0;
  std::atomic<bool> reply_ready{false};

  /// Consumer: true when a reply waits (acquire: buffer and length are then
  /// valid to read).
  bool Ready() const { return reply_ready.load(std::memory_order_acquire); }

  /// Consumer: gives the slot back so that the next burst can be delivered.
  void Release() { reply_ready.store(false, std::memory_order_release); }

  /// Consumer: waits up to ms for a reply, returning as soon as one is
  /// delivered; true when one waits.
  bool WaitReady(uint32_t ms) {
    std::unique_lock lock(mutex_);
    return delivered_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return Ready(); });
  }

  /// Receive thread: fills the slot and sets reply_ready (release: the
  /// consumer that sees the flag sees the bytes), then wakes a WaitReady().
  void Deliver(const uint8_t* bytes, int32_t length) {
    std::memcpy(reply_buffer, bytes, static_cast<size_t>(length));
    reply_length = length;
    reply_ready.store(true, std::memory_order_release);
    // Taking the mutex orders the flag against a WaitReady() that is just
    // looking at it; the wake comes after letting go, so that the woken
    // consumer does not block on the mutex at once.
    { std::lock_guard lock(mutex_); }
    delivered_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable delivered_;
};

/// Waits until `port` has bytes, then makes one pass of pause + one 128-byte
/// read (bytes that come during the pause belong to the same burst) and
/// delivers a non-empty read into `slot` when the slot is free; drops it
/// when full. A silent port costs no pass where the port can wait for input
/// (a port that cannot is read in passes). Ends at once when asked, also in
/// the middle of a read.
class TComRcvThread : public Thread {
 public:
  TComRcvThread(BytePort& port, ReplySlot& slot, uint32_t pause_ms)
      : port_(port), slot_(slot), pause_ms_(pause_ms) {}

 protected:
  void Execute() override;
  void OnTerminate() override { stop_.Signal(); }

 private:
  BytePort& port_;
  ReplySlot& slot_;
  const uint32_t pause_ms_;
  WakeEvent stop_;
};

}  // namespace vyr
