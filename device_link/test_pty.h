// Test helpers: a real pty pair whose slave a TComPort opens, and a board
// played by hand from the master side.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "platform/tick.h"

namespace vyr::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

class PtyPair {
 public:
  PtyPair() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    char name[128];
    if (::ptsname_r(master_, name, sizeof(name)) == 0) slave_path_ = name;
  }
  ~PtyPair() { CloseMaster(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool ok() const { return master_ >= 0 && !slave_path_.empty(); }
  int master() const { return master_; }
  const std::string& slave_path() const { return slave_path_; }

  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  bool Send(const Bytes& bytes) {
    return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  /// Reads from the master until `count` bytes came or timeout_ms passed.
  Bytes Receive(size_t count, int timeout_ms) {
    Bytes out;
    const uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(timeout_ms);
    while (out.size() < count) {
      const uint64_t now = MonotonicMs();
      if (now >= deadline) break;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(deadline - now)) <= 0) break;
      uint8_t buf[256];
      const ssize_t n = ::read(master_, buf, std::min(sizeof(buf), count - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

 private:
  int master_ = -1;
  std::string slave_path_;
};

/// The board's answer to one frame: bytes sent after delay_ms; no bytes, no
/// answer.
struct BoardReply {
  Bytes bytes;
  int delay_ms = 0;
};

/// Plays the board on the master side: splits what the host writes into
/// frames ("VYR" + code, 7 more bytes after code 0x30) and answers each with
/// the reply that `answer` gives for it and its index.
class Board : public Thread {
 public:
  using Answer = std::function<BoardReply(const Bytes& frame, int index)>;

  Board(PtyPair& pty, Answer answer) : pty_(pty), answer_(std::move(answer)) {}
  ~Board() override {
    Terminate();
    WaitFor(5000);
  }

  std::vector<Bytes> Frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

  /// True once at least n frames came, within timeout_ms.
  bool WaitForFrames(size_t n, int timeout_ms) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return frames_.size() >= n; });
  }

 protected:
  void Execute() override {
    Bytes pending;
    while (!Terminated()) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[256];
      const ssize_t n = ::read(pty_.master(), buf, sizeof(buf));
      if (n <= 0) {
        Sleep(20);
        continue;
      }
      pending.insert(pending.end(), buf, buf + n);
      while (pending.size() >= 4) {
        const size_t length = pending[3] == 0x30 ? 11 : 4;
        if (pending.size() < length) break;
        Bytes frame(pending.begin(), pending.begin() + static_cast<long>(length));
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
        int index;
        {
          std::lock_guard lock(mutex_);
          index = static_cast<int>(frames_.size());
          frames_.push_back(frame);
          cv_.notify_all();
        }
        const BoardReply reply = answer_(frame, index);
        if (reply.bytes.empty()) continue;
        if (reply.delay_ms > 0 && !Sleep(static_cast<uint32_t>(reply.delay_ms))) return;
        pty_.Send(reply.bytes);
      }
    }
  }

 private:
  PtyPair& pty_;
  Answer answer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Bytes> frames_;
};

}  // namespace vyr::testing
