#include "service/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <deque>
#include <mutex>

namespace vyr {
namespace {

// One log per process. `busy` makes the file work exclusive without making
// anyone wait for it: the thread that takes it writes its own line and every
// line queued meanwhile by others; the queue's mutex guards only the deque,
// never any file I/O.
struct LogState {
  std::string path;
  int64_t max_size_kb = 1024;
  int fd = -1;
  std::atomic<bool> open{false};
  std::atomic<bool> busy{false};
  std::atomic<bool> mirror{false};
  std::mutex queue_mutex;
  std::deque<std::string> queue;
};

LogState& State() {
  static LogState* state = new LogState;  // never destroyed: threads may log until exit
  return *state;
}

bool TryTakeBusy(LogState& s) { return !s.busy.exchange(true, std::memory_order_acquire); }
void ReleaseBusy(LogState& s) { s.busy.store(false, std::memory_order_release); }

// The following run only with `busy` held.
void OpenLocked(LogState& s) {
  if (s.open.load(std::memory_order_relaxed) || s.path.empty()) return;
  int fd = ::open(s.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  s.fd = fd;
  s.open.store(true, std::memory_order_release);
}

void CloseLocked(LogState& s) {
  if (!s.open.load(std::memory_order_relaxed)) return;
  ::close(s.fd);
  s.fd = -1;
  s.open.store(false, std::memory_order_release);
}

void RotateLocked(LogState& s) {
  // Failures of unlink and rename are not fatal: the current log is opened
  // again for appending and the next line tries the rotation anew.
  std::string older = s.path + ".1";
  ::unlink(older.c_str());
  CloseLocked(s);
  ::rename(s.path.c_str(), older.c_str());
  OpenLocked(s);
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // an I/O error costs this line, never the caller
    done += static_cast<size_t>(n);
  }
}

void WriteLineLocked(LogState& s, const std::string& line) {
  if (!s.open.load(std::memory_order_relaxed)) return;
  struct stat st {};
  if (::fstat(s.fd, &st) == 0) {
    int64_t blocks = static_cast<int64_t>(st.st_size) / 128;
    if (blocks > s.max_size_kb * 4) RotateLocked(s);
  }
  if (!s.open.load(std::memory_order_relaxed)) return;
  // One write() per line on an O_APPEND descriptor: the line reaches the file
  // whole, and nothing stays in a user-space buffer.
  WriteAll(s.fd, line);
}

std::string TimeStamp() {
  time_t now = ::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char buf[128];
  size_t n = strftime(buf, sizeof buf, "%x %X", &local);
  return std::string(buf, n);
}

// Writes every queued line; returns with `busy` released and the queue seen
// empty after the release, so that no line is left behind.
void Drain(LogState& s) {
  for (;;) {
    for (;;) {
      std::string line;
      {
        std::lock_guard lock(s.queue_mutex);
        if (s.queue.empty()) break;
        line = std::move(s.queue.front());
        s.queue.pop_front();
      }
      WriteLineLocked(s, line);
      if (s.mirror.load(std::memory_order_relaxed)) WriteAll(STDERR_FILENO, line);
    }
    ReleaseBusy(s);
    {
      std::lock_guard lock(s.queue_mutex);
      if (s.queue.empty()) return;
    }
    // A line came in between our last look and the release; its writer may
    // have found `busy` still taken. Take it again, unless someone else has.
    if (!TryTakeBusy(s)) return;
  }
}

}  // namespace

void LogConfigure(const std::string& path, int32_t max_size_kb) {
  LogState& s = State();
  while (!TryTakeBusy(s)) {
  }
  CloseLocked(s);
  s.path = path;
  s.max_size_kb = max_size_kb;
  {
    std::lock_guard lock(s.queue_mutex);
    s.queue.clear();
  }
  ReleaseBusy(s);
}

void LogOpen() {
  LogState& s = State();
  if (s.open.load(std::memory_order_acquire)) return;
  if (!TryTakeBusy(s)) return;
  OpenLocked(s);
  Drain(s);
}

bool LogIsOpen() { return State().open.load(std::memory_order_acquire); }

void LogSetMirrorToStderr(bool on) { State().mirror.store(on, std::memory_order_relaxed); }

void LogWrite(const std::string& message) {
  LogState& s = State();
  if (!s.open.load(std::memory_order_acquire)) {
    // Lines before the log is open are lost, but the journal still sees them.
    if (s.mirror.load(std::memory_order_relaxed))
      WriteAll(STDERR_FILENO, TimeStamp() + " - " + message + "\n");
    return;
  }
  std::string line = TimeStamp() + " - " + message + "\n";
  {
    std::lock_guard lock(s.queue_mutex);
    s.queue.push_back(std::move(line));
  }
  if (!TryTakeBusy(s)) return;  // the holder writes our line for us
  Drain(s);
}

}  // namespace vyr
