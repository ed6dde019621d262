// The stop record's reading, its test of whether its stopper still runs and
// its take-over, over each system's file and process calls.
#include "platform/stop_record.h"

#include <cstdio>

#include "platform/log_file.h"

namespace vyr {
namespace {

struct Stopper {
  ProcessId pid = 0;
  uint64_t start_time = 0;
};

// A missing record leaves nothing to take over, while one that is there but cannot be read counts
// as an orphan in FindOrphan().
enum class Read { kNone, kUnreadable, kFound };

// A record is "<pid> <start time>\n"; anything else cannot be read.
Read ParseRecord(const std::optional<std::string>& text, bool missing, Stopper* out) {
  if (!text) return missing ? Read::kNone : Read::kUnreadable;
  long long pid = 0;
  unsigned long long start = 0;
  char end = 0;
  // The %c must catch the line end, so a record cut short, such as "12 34" without it, gives two
  // conversions instead of three and is refused.
  if (std::sscanf(text->c_str(), "%lld %llu%c", &pid, &start, &end) != 3 || end != '\n' ||
      pid <= 0 || static_cast<unsigned long long>(pid) > kHighestProcessId) {
    return Read::kUnreadable;
  }
  out->pid = static_cast<ProcessId>(pid);
  out->start_time = start;
  return Read::kFound;
}

bool Alive(const Stopper& s) {
  const uint64_t now = ProcessStartTime(s.pid);
  // ProcessStartTime() gives 0 for a process that is gone, so a record holding 0 must not match
  // it. A differing start time means that the pid now belongs to a later process.
  return now != 0 && now == s.start_time;
}

}  // namespace

bool ServiceStopRecord::Claim(std::string* error) const {
  const ProcessId self = CurrentProcessId();
  return WriteText(std::to_string(self) + " " + std::to_string(ProcessStartTime(self)) + "\n",
                   error);
}

void ServiceStopRecord::Release() const {
  const ProcessId self = CurrentProcessId();
  // Another process may have claimed the record since, and its claim must stay.
  if (Names(self, ProcessStartTime(self))) DeleteFileAt(path_);
}

void ServiceStopRecord::Clear() const { DeleteFileAt(path_); }

bool ServiceStopRecord::FindOrphan(ProcessId* gone) const {
  Stopper s;
  bool missing = false;
  const auto text = ReadText(&missing);
  const Read read = ParseRecord(text, missing, &s);
  if (read == Read::kNone) return false;
  if (read == Read::kFound && Alive(s)) return false;
  if (gone != nullptr) *gone = read == Read::kFound ? s.pid : 0;
  return true;
}

bool ServiceStopRecord::Names(ProcessId pid, uint64_t start_time) const {
  Stopper s;
  bool missing = false;
  const auto text = ReadText(&missing);
  return ParseRecord(text, missing, &s) == Read::kFound && s.pid == pid &&
         s.start_time == start_time;
}

bool ServiceStopRecord::TakeOverOrphan(ProcessId* gone, std::string* error) const {
  ProcessId pid = 0;
  if (!FindOrphan(&pid)) return false;
  // The claim overwrites the old record, so the pid is read before it; *gone is set only once the
  // claim is written.
  if (!Claim(error)) return false;
  if (gone != nullptr) *gone = pid;
  return true;
}

}  // namespace vyr
