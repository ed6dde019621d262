#include "service/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/file.h"
#include "platform/log_file.h"
#include "platform/service_events.h"
#include "platform/thread.h"

namespace vyr {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Lines that cannot be written wait in memory up to this many bytes; later
// ones are counted instead.
constexpr size_t kQueueLimitBytes = size_t{1} << 20;
// A line that could not be written is tried again after this pause.
constexpr auto kRetryPause = std::chrono::seconds(1);

std::string Line(std::string_view message) { return LogLineText(LocalTimeStamp(), message); }

enum class Op { kLine, kOpen, kReopen };

struct Item {
  Op op = Op::kLine;
  std::string text;
  uint64_t seq = 0;
};

class LogWriterThread;

// Counts of lines refused by LogWrite, as the writer took them.
struct Lost {
  uint64_t unwritable = 0;
  uint64_t full = 0;
};

struct LogState {
  std::mutex mutex;
  std::condition_variable wake;   // the writer: an item arrived, or stop
  std::condition_variable moved;  // LogFlush: an item was handled
  std::deque<Item> queue;
  size_t queued_bytes = 0;
  // Lines refused because the queue was full, by what held the queue up:
  // the log file refusing lines, or only writers outpacing the file.
  uint64_t lost_unwritable = 0;
  uint64_t lost_full = 0;
  uint64_t pushed = 0;   // items ever queued
  uint64_t handled = 0;  // items ever taken off
  bool open_requested = false;
  bool stalled = false;  // the front line could not be written
  bool failing = false;  // the last try to write a line failed
  SteadyClock::time_point retry_at;
  LogWriterThread* writer = nullptr;
  std::atomic<bool> open{false};
  std::atomic<bool> mirror{false};

  // Set while no writer runs; afterwards only the writer touches these.
  std::string path;
  int64_t max_size_kb = 1024;
  LogFileHandle file;
  bool ever_opened = false;
  bool refusal_said = false;  // why the file cannot be used was said
  std::string system_log_source;
  std::string refused_why;          // why the file was last refused, until it opens
  bool older_refused_said = false;  // the older copy's name cannot be used
  uint64_t last_mirrored = 0;
  // The lines queued up to this count were queued when the path was last
  // looked at: they share that look (see Handle).
  uint64_t named_through = 0;
  StderrMirror err;
};

LogState& State() {
  static LogState* state = new LogState;  // never destroyed: threads may log until exit
  return *state;
}

// The one thread that touches the log file and standard error. It sleeps
// until an item is queued, or, while a line cannot be written, until the
// next try is due.
class LogWriterThread : public Thread {
 public:
  explicit LogWriterThread(LogState& s) : s_(s) {}

 protected:
  void Execute() override;
  void OnTerminate() override {
    std::lock_guard lock(s_.mutex);
    s_.wake.notify_all();
  }

 private:
  void TakeUnmirroredLocked(std::vector<std::string>* lines);
  void SayTrouble(const std::string& text);
  bool Handle(const Item& item, const Lost& lost, uint64_t queued);
  bool WriteNotes(const Lost& lost);
  bool WriteToFile(const std::string& text);
  void OpenFile();
  void CloseFile();
  void Rotate();
  bool PathStillNamesFile();

  LogState& s_;
};

void LogWriterThread::Execute() {
  SetCurrentThreadName("vyr_log");
  for (;;) {
    Item item;
    Lost lost;
    uint64_t queued = 0;
    std::vector<std::string> to_mirror;
    bool take = false;
    {
      std::unique_lock lock(s_.mutex);
      for (;;) {
        // Standard error gets each line as it comes, not behind a file
        // that cannot take it.
        TakeUnmirroredLocked(&to_mirror);
        if (!to_mirror.empty()) break;
        // At the end, what is queued is still written, unless it is stuck.
        if (Terminated() && (s_.queue.empty() || s_.stalled)) return;
        if (s_.queue.empty()) {
          s_.wake.wait(lock);
        } else if (!s_.stalled) {
          take = true;
          break;
        } else if (SteadyClock::now() >= s_.retry_at) {
          s_.stalled = false;
          take = true;
          break;
        } else {
          s_.wake.wait_until(lock, s_.retry_at);
        }
      }
      if (take) {
        item = s_.queue.front();
        lost = {s_.lost_unwritable, s_.lost_full};
        queued = s_.pushed;
        if (item.op == Op::kOpen) s_.open_requested = false;
      }
    }
    for (const std::string& line : to_mirror) s_.err.Write(line);
    if (!take) continue;
    const bool done = Handle(item, lost, queued);
    std::lock_guard lock(s_.mutex);
    if (item.op == Op::kLine) s_.failing = !done;
    if (done) {
      s_.queued_bytes -= s_.queue.front().text.size();
      s_.queue.pop_front();
      ++s_.handled;
    } else {
      s_.stalled = true;
      s_.retry_at = SteadyClock::now() + kRetryPause;
    }
    s_.moved.notify_all();
  }
}

// The lines queued since the last call, for the copy on standard error;
// none when there is no copy. With the mutex held.
void LogWriterThread::TakeUnmirroredLocked(std::vector<std::string>* lines) {
  if (!s_.mirror.load(std::memory_order_relaxed)) {
    s_.last_mirrored = s_.pushed;
    return;
  }
  // The newest items are at the back; what was copied before stays in front.
  auto first = s_.queue.end();
  while (first != s_.queue.begin() && std::prev(first)->seq > s_.last_mirrored) --first;
  for (auto it = first; it != s_.queue.end(); ++it)
    if (it->op == Op::kLine) lines->push_back(it->text);
  s_.last_mirrored = s_.pushed;
}

// Why the log cannot be written, said once until it opens: on standard
// error (the journal's copy) and in the system's log of services, where an
// administrator looks when a service's own log is missing.
void LogWriterThread::SayTrouble(const std::string& text) {
  if (s_.refusal_said) return;
  s_.refusal_said = true;
  if (s_.mirror.load(std::memory_order_relaxed)) s_.err.Write("vyr_ls: " + text + "\n");
  if (!s_.system_log_source.empty())
    ReportServiceEvent(s_.system_log_source, ServiceEvent::kLogUnusable, text);
}

// True when the item is done with (written, or lost by the rules); false
// when the line must wait for another try. `queued` counts the items ever
// queued when this one was taken.
bool LogWriterThread::Handle(const Item& item, const Lost& lost, uint64_t queued) {
  switch (item.op) {
    case Op::kOpen:
      if (!s_.file.IsOpen()) OpenFile();
      return true;
    case Op::kReopen:
      CloseFile();
      OpenFile();
      return true;
    case Op::kLine:
      break;
  }
  // Until the log has first been opened, lines go nowhere but standard error.
  if (!s_.ever_opened) return true;
  // A log deleted or moved away (by hand or by a rotation tool) is replaced
  // by a new file under the configured name. The path is looked at once for
  // the lines queued together (a look costs the system more than a line):
  // a line queued after the last look gets a look of its own.
  if (s_.file.IsOpen() && item.seq > s_.named_through) {
    if (!PathStillNamesFile()) CloseFile();
    s_.named_through = queued;
  }
  if (!s_.file.IsOpen()) OpenFile();
  if (!s_.file.IsOpen()) return false;
  return WriteNotes(lost) && WriteToFile(item.text);
}

// What the file missed, said before the next line: a refusal of the file,
// and lines lost while it was refused or could not keep up. False when the
// file cannot take them now; what was written is not said again.
bool LogWriterThread::WriteNotes(const Lost& lost) {
  if (!s_.refused_why.empty()) {
    if (!WriteToFile(Line("The log file " + s_.path + " was refused until now: " + s_.refused_why)))
      return false;
    s_.refused_why.clear();
  }
  if (lost.unwritable > 0) {
    if (!WriteToFile(Line(std::to_string(lost.unwritable) +
                          " log lines lost: the log could not be written")))
      return false;
    std::lock_guard lock(s_.mutex);
    s_.lost_unwritable -= lost.unwritable;
  }
  if (lost.full > 0) {
    if (!WriteToFile(Line(std::to_string(lost.full) + " log lines lost: the log queue was full")))
      return false;
    std::lock_guard lock(s_.mutex);
    s_.lost_full -= lost.full;
  }
  return true;
}

// Writes one line whole or not at all: a line cut short (a full disk) is
// cut off the file again and kept for another try.
bool LogWriterThread::WriteToFile(const std::string& text) {
  int64_t size = 0;
  if (!s_.file.Size(&size)) return false;
  if (size / 128 > s_.max_size_kb * 4) {
    Rotate();
    if (!s_.file.IsOpen()) return false;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    const LogFileHandle::WriteResult result = s_.file.AppendWhole(text);
    if (result == LogFileHandle::WriteResult::kWritten) return true;
    // On a full disk our own older copy goes first: the newest lines are
    // the ones that tell why a PC was reset.
    if (result == LogFileHandle::WriteResult::kDiskFull && attempt == 0 &&
        DeleteFileAt(s_.path + ".1"))
      continue;
    return false;
  }
  return false;
}

// Opens the log as a regular file of its own. Whoever may write the log's
// folder may put anything under its name, and the service writes with the
// system's highest rights: a symbolic link (it could send the lines into
// any file), a FIFO (it could hang the writer) or a device is refused, once
// said on standard error and, when the log opens later, in the log.
void LogWriterThread::OpenFile() {
  if (s_.file.IsOpen()) return;
  if (s_.path.empty()) {
    SayTrouble("the log file's path is empty; no log is written");
    return;
  }
  auto refuse = [this](const char* what, const char* why) {
    s_.refused_why = why;
    SayTrouble("the log file " + s_.path + " " + what + "; no log is written");
  };
  std::string why;
  switch (s_.file.Open(s_.path, &why)) {
    case LogFileHandle::OpenResult::kOpened:
      break;
    case LogFileHandle::OpenResult::kLink:
      return refuse("is a symbolic link", "it was a symbolic link");
    case LogFileHandle::OpenResult::kNotRegular:
      return refuse("is not a regular file", "it was not a regular file");
    case LogFileHandle::OpenResult::kUnavailable:
      // A missing folder or no access: tried again later.
      SayTrouble("the log file " + s_.path + " cannot be opened (" + why +
                 "); no log is written until it can");
      return;
  }
  s_.ever_opened = true;
  s_.refusal_said = false;
  s_.open.store(true, std::memory_order_release);
}

void LogWriterThread::CloseFile() {
  if (!s_.file.IsOpen()) return;
  s_.file.Close();
  s_.open.store(false, std::memory_order_release);
}

void LogWriterThread::Rotate() {
  // Failures of the deletion and the renaming are not fatal: the current
  // log is opened again for appending and the next line tries the rotation
  // anew.
  const std::string older = s_.path + ".1";
  const bool room = DeleteFileAt(older) || !FileExists(older);
  CloseFile();
  if (room && RenameFileAt(s_.path, older)) {
    s_.older_refused_said = false;
    OpenFile();
    return;
  }
  OpenFile();
  if (room || !s_.file.IsOpen()) return;
  // Something that cannot be replaced holds the older copy's name (a folder
  // a user made there, a copy held open): the log would grow without end.
  // It is emptied at its limit instead; each emptied log begins by saying
  // why, the system's log hears it once.
  if (!s_.file.Truncate()) return;
  const std::string text = "The log's older copy " + older +
                           " cannot be replaced (it is not a plain file, or it is held open): "
                           "the log is emptied at its limit instead";
  s_.file.AppendWhole(Line(text));
  if (s_.older_refused_said) return;
  s_.older_refused_said = true;
  if (!s_.system_log_source.empty())
    ReportServiceEvent(s_.system_log_source, ServiceEvent::kLogCopyRefused, text);
}

bool LogWriterThread::PathStillNamesFile() { return s_.file.IsNamedBy(s_.path); }

// With the mutex held.
void StartWriterLocked(LogState& s) {
  if (s.writer != nullptr) return;
  auto* w = new LogWriterThread(s);
  if (!w->Start()) {
    delete w;
    return;
  }
  s.writer = w;
}

// The caller wakes the writer (s.wake) once it has let go of the mutex: a
// writer woken while the mutex is still held would only block on it again.
void PushLocked(LogState& s, Item item) {
  item.seq = ++s.pushed;
  s.queued_bytes += item.text.size();
  s.queue.push_back(std::move(item));
}

bool FlushLocked(LogState& s, std::unique_lock<std::mutex>& lock, uint32_t timeout_ms) {
  const uint64_t target = s.pushed;
  s.moved.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                   [&] { return s.handled >= target || s.writer == nullptr; });
  return s.handled >= target;
}

// Ends the writer after it has written what it can. False when it is stuck.
bool StopWriter(LogState& s, uint32_t timeout_ms) {
  LogWriterThread* w = nullptr;
  {
    std::unique_lock lock(s.mutex);
    FlushLocked(s, lock, timeout_ms);
    w = s.writer;
  }
  if (w == nullptr) return true;
  w->Terminate();
  if (!w->WaitFor(timeout_ms)) return false;  // left running, and never freed
  std::lock_guard lock(s.mutex);
  s.writer = nullptr;
  delete w;
  // Lines the file could not take (a full disk at the stop) are at least
  // counted where someone may still look.
  size_t left = 0;
  for (const Item& item : s.queue) left += item.op == Op::kLine;
  if (s.mirror.load()) {
    if (left + s.lost_unwritable > 0)
      s.err.Write("vyr_ls: " + std::to_string(left + s.lost_unwritable) +
                  " log lines could not be written to the log file\n");
    if (s.lost_full > 0)
      s.err.Write("vyr_ls: " + std::to_string(s.lost_full) +
                  " log lines lost: the log queue was full\n");
  }
  return true;
}

}  // namespace

void LogConfigure(const std::string& path, int32_t max_size_kb) {
  LogState& s = State();
  std::unique_lock lock(s.mutex);
  while (s.writer != nullptr) {
    lock.unlock();
    if (!StopWriter(s, 2000)) return;
    lock.lock();
  }
  s.file.Close();
  s.open.store(false);
  s.path = path;
  s.max_size_kb = max_size_kb;
  s.ever_opened = false;
  s.refusal_said = false;
  s.last_mirrored = s.pushed;
  s.refused_why.clear();
  s.queue.clear();
  s.queued_bytes = 0;
  s.lost_unwritable = 0;
  s.lost_full = 0;
  s.handled = s.pushed;
  s.stalled = false;
  s.failing = false;
  s.open_requested = false;
  s.named_through = 0;
  StartWriterLocked(s);
}

void LogOpen() {
  LogState& s = State();
  if (s.open.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(s.mutex);
    StartWriterLocked(s);
    if (s.open_requested) return;
    s.open_requested = true;
    PushLocked(s, Item{Op::kOpen, {}, 0});
  }
  s.wake.notify_all();
}

void LogReopen() {
  LogState& s = State();
  {
    std::lock_guard lock(s.mutex);
    StartWriterLocked(s);
    PushLocked(s, Item{Op::kReopen, {}, 0});
  }
  s.wake.notify_all();
}

void LogSetSystemLogSource(const std::string& source) {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  s.system_log_source = source;
}

bool LogIsOpen() { return State().open.load(std::memory_order_acquire); }

void LogSetMirrorToStderr(bool on) {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  if (on && !s.mirror.load()) s.err.Setup();
  s.mirror.store(on, std::memory_order_relaxed);
}

void LogWrite(const std::string& message) {
  std::string line = Line(message);
  LogState& s = State();
  {
    std::lock_guard lock(s.mutex);
    StartWriterLocked(s);
    if (s.queued_bytes + line.size() > kQueueLimitBytes) {
      ++(s.failing ? s.lost_unwritable : s.lost_full);
      return;
    }
    PushLocked(s, Item{Op::kLine, std::move(line), 0});
  }
  s.wake.notify_all();
}

bool LogFlush(uint32_t timeout_ms) {
  LogState& s = State();
  std::unique_lock lock(s.mutex);
  return FlushLocked(s, lock, timeout_ms);
}

bool LogShutdown(uint32_t timeout_ms) { return StopWriter(State(), timeout_ms); }

}  // namespace vyr
