// A wake-up signal that a thread can wait on beside its sockets and pipes.
#pragma once

namespace vyr {

/// An eventfd that stays readable from Signal() until Clear(). A thread that
/// blocks in poll() on its own descriptors (the receive thread on its port,
/// the probes on their sockets) polls fd() beside them, and whoever asks it
/// to stop signals it.
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  /// False when the eventfd could not be created; Signal() and Clear() then
  /// do nothing and Signalled() is always false.
  bool valid() const { return fd_ >= 0; }

  /// The descriptor to poll for POLLIN; -1 when not valid.
  int fd() const { return fd_; }

  /// Makes fd() readable. Safe from any thread; signals do not count up.
  void Signal() const;

  /// Makes fd() unreadable again.
  void Clear() const;

  /// True while the signal is set. Does not clear it.
  bool Signalled() const;

 private:
  int fd_;
};

}  // namespace vyr
