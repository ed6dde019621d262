/*
 * Turns /proc/stat into idle times per processor and /proc/meminfo into one line of text. A sample
 * moves the current idle values and time to the previous ones before storing new ones, so usage
 * can be taken from the difference of two samples. The first sample that finds the total line
 * fixes the list of instances, processors in file order and the total last, and later samples fill
 * the same places. The memory text keeps nothing between calls.
 */
#include "service/monitoring/sys_load.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "platform/file.h"

namespace vyr {
namespace {

constexpr const char* kObjectMissing = "Unable to locate the \"Processor\" performance object";
constexpr const char* kCounterMissing =
    "Unable to locate the \"% of CPU usage\" performance counter";

// 100-ns units between 1 January 1601 and 1 January 1970.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;

// Wall-clock time since 1601 in 100-ns units, cut to whole milliseconds: 1.0015 s after the start
// of 1970 is 1001 ms and adds 10010000.
int64_t RealTimeIn100ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t ms = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return kUnixEpochIn100ns + ms * 10000;
}

// Reads the whole file into *data (empty when it cannot be read).
bool ReadInto(const std::string& path, std::string* data) {
  std::optional<std::string> text = ReadFile(path);
  *data = text ? std::move(*text) : std::string();
  return text.has_value();
}

void Fail(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
}

}  // namespace

SysLoad::SysLoad(Clock clock) : SysLoad("/proc", std::move(clock)) {}

// An empty clock is replaced by the wall clock, so clock_ can always be called.
SysLoad::SysLoad(std::string proc_root, Clock clock)
    : proc_root_(std::move(proc_root)), clock_(clock ? std::move(clock) : RealTimeIn100ns) {}

// Returns false only when the file cannot be read. The list is then empty, which the caller
// notices by the absent total line.
bool SysLoad::ReadProcessors(std::vector<Reading>* readings) {
  readings->clear();
  if (!ReadInto(proc_root_ + "/stat", &buffer_)) return false;
  // sysconf gives -1 on failure; the lower bound of 1 keeps the divisions below valid.
  const int64_t hz = std::max<long>(sysconf(_SC_CLK_TCK), 1);
  size_t pos = 0;
  while (pos < buffer_.size()) {
    size_t end = buffer_.find('\n', pos);
    if (end == std::string::npos) end = buffer_.size();
    // The prefix takes in the total line "cpu" as well as "cpu0", "cpu1" and so on.
    if (buffer_.compare(pos, 3, "cpu") == 0) {
      Reading reading;
      size_t name_end = buffer_.find_first_of(" \t", pos);
      if (name_end == std::string::npos || name_end > end) name_end = end;
      reading.name = buffer_.substr(pos, name_end - pos);
      // Fields: user nice system idle iowait irq softirq steal ...
      const char* p = buffer_.c_str() + name_end;
      const char* line_end = buffer_.c_str() + end;
      uint64_t fields[5] = {};
      int count = 0;
      while (count < 5 && p < line_end) {
        char* next = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(p, &next, 10);
        // strtoull skips white space, newlines included, and could take a number from the next
        // line; such a value is dropped by the check against line_end.
        if (next == p || next > line_end || errno != 0) break;
        fields[count++] = v;
        p = next;
      }
      // Idle is the fourth field, so four are enough; time waiting for I/O is added when a fifth
      // exists.
      reading.has_idle = count >= 4;
      uint64_t ticks = fields[3] + (count >= 5 ? fields[4] : 0);
      // Whole seconds and the rest are converted apart, so that the product does not overflow
      // early. At 100 ticks a second, 12345 ticks give 123 * 10000000 + 45 * 10000000 / 100 =
      // 1234500000.
      reading.idle =
          int64_t(ticks / uint64_t(hz) * 10000000 + ticks % uint64_t(hz) * 10000000 / uint64_t(hz));
      readings->push_back(std::move(reading));
    }
    pos = end + 1;
  }
  return true;
}

bool SysLoad::SampleProcessorTimes(std::string* error) {
  std::vector<Reading> readings;
  ReadProcessors(&readings);
  auto find = [&readings](const std::string& name) -> const Reading* {
    for (const Reading& r : readings) {
      if (r.name == name) return &r;
    }
    return nullptr;
  };
  if (find("cpu") == nullptr) {
    Fail(error, kObjectMissing);
    return false;
  }
  // -1 means that no list has been fixed yet. Processors that appear later are not added, so an
  // index keeps its meaning.
  if (instance_count_ == -1) {
    for (const Reading& r : readings) {
      if (r.name != "cpu") instance_names_.push_back(r.name);
    }
    instance_names_.push_back("cpu");
    instance_count_ = int32_t(instance_names_.size());
    current_values_.assign(instance_names_.size(), 0);
    previous_values_.assign(instance_names_.size(), 0);
  }
  // Checked for every line before any value moves: a failed sample leaves the last good pair of
  // samples as it was.
  for (const Reading& r : readings) {
    if (!r.has_idle) {
      Fail(error, kCounterMissing);
      return false;
    }
  }
  for (size_t i = 0; i < instance_names_.size(); ++i) {
    previous_values_[i] = current_values_[i];
    const Reading* r = find(instance_names_[i]);
    // A processor gone from the file keeps its last value, so its previous and current values
    // become equal.
    if (r == nullptr) continue;
    // The total line adds up all processors; as a share of wall time it is
    // their average.
    current_values_[i] = r->name == "cpu" ? r->idle / std::max(instance_count_ - 1, 1) : r->idle;
  }
  // Times move together with the values; both pairs must describe the same two samples.
  previous_time_ = current_time_;
  current_time_ = clock_();
  return true;
}

std::string SysLoad::MemoryStatusText() const {
  std::map<std::string, uint64_t> kb;
  std::string data;
  ReadInto(proc_root_ + "/meminfo", &data);
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    // The search may run on into a later line, hence the check against `end` for a line without a
    // colon.
    size_t colon = data.find(':', pos);
    if (colon != std::string::npos && colon < end) {
      kb[data.substr(pos, colon - pos)] = std::strtoull(data.c_str() + colon + 1, nullptr, 10);
    }
    pos = end + 1;
  }
  auto value = [&kb](const char* key) -> uint64_t {
    auto it = kb.find(key);
    return it == kb.end() ? 0 : it->second;
  };
  uint64_t total = value("MemTotal");
  // Kernels before 3.14 have no MemAvailable; free, buffers and page cache
  // are the nearest older estimate.
  uint64_t available = kb.count("MemAvailable") != 0
                           ? value("MemAvailable")
                           : value("MemFree") + value("Buffers") + value("Cached");
  // Guards against division by zero and unsigned wrap-around. With 1000 in total and 333
  // available, 667 * 100 / 1000 gives 66.
  uint64_t load = total == 0 || available >= total ? 0 : (total - available) * 100 / total;
  uint64_t commit_limit = value("CommitLimit");
  uint64_t committed = value("Committed_AS");
  // Committed memory can exceed the limit when the kernel overcommits; the rest is then 0.
  uint64_t commit_left = committed >= commit_limit ? 0 : commit_limit - committed;

  return MemoryStatusLine(load, total, available, commit_limit, commit_left);
}

}  // namespace vyr
