/*
 * Keeps a bounded history of service events as tab-separated text lines, and answers questions
 * from it about the previous run and the PC resets left. Load parses the file into records_ and
 * leaves the file untouched; it only notes in rewrite_ whether the file needs replacing. The next
 * Append acts on that note, either adding one line or writing the whole list anew. Both members
 * are guarded by mutex_, while the counting functions work on whatever list the caller passes,
 * such as the copy from Records.
 */
#include "service/reset_history.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "platform/file.h"
#include "platform/log_file.h"

namespace vyr {

namespace {

// The whole text must be the number: "12" passes, while "12x", "+12" and " 12" fail.
bool ReadNumber(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

const char* KindName(HistoryKind kind) {
  switch (kind) {
    case HistoryKind::kStart:
      return "start";
    case HistoryKind::kStop:
      return "stop";
    case HistoryKind::kModemReset:
      return "modem_reset";
    case HistoryKind::kPcReset:
      return "pc_reset";
    case HistoryKind::kSleep:
      return "sleep";
    case HistoryKind::kWake:
      return "wake";
  }
  return "?";
}

// Empty fields are kept, and there is at least one field even for an empty line, so a caller may
// read the first without checking.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

bool ReadField(std::string_view field, std::string_view name, int32_t* out) {
  if (field.substr(0, name.size()) != name) return false;
  int64_t n = 0;
  // The number is read as 64 bits first, so that one beyond int32_t is refused rather than cut;
  // `out` is left alone on failure.
  if (!ReadNumber(field.substr(name.size()), &n) || n < INT32_MIN || n > INT32_MAX) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

// Within the budget's window: up to a day before now, or ahead of it.
bool InWindow(int64_t t, int64_t now_s) {
  // A record exactly kDaySeconds old is already outside, which matches until_s in
  // CountPcResetBudget. Times ahead of now can appear when the clock is set back, and they count
  // up to a day ahead.
  return t > now_s - kDaySeconds && t <= now_s + kDaySeconds;
}

}  // namespace

std::string FormatHistoryRecord(const HistoryRecord& r) {
  std::string line = UtcTimeText(r.time_s) + "\t" + KindName(r.kind);
  if (r.kind == HistoryKind::kModemReset || r.kind == HistoryKind::kPcReset) {
    line += "\tfailed=" + std::to_string(r.failed_cycles) +
            "\tmodem_resets=" + std::to_string(r.modem_resets) + "\t";
    // A tab or line end inside the checks would split the field or the record on reading, so each
    // becomes a blank.
    for (char c : r.checks) line += c == '\t' || c == '\n' || c == '\r' ? ' ' : c;
  }
  return line;
}

std::optional<HistoryRecord> ParseHistoryRecord(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string_view> f = SplitTabs(line);
  HistoryRecord r;
  const std::optional<int64_t> time = ParseUtcTimeText(f[0]);
  if (!time || f.size() < 2) return std::nullopt;
  r.time_s = *time;
  for (HistoryKind kind :
       {HistoryKind::kStart, HistoryKind::kStop, HistoryKind::kSleep, HistoryKind::kWake}) {
    if (f[1] != KindName(kind)) continue;
    // These kinds carry no details, so a further field marks the line as damaged.
    if (f.size() != 2) return std::nullopt;
    r.kind = kind;
    return r;
  }
  if (f[1] == "modem_reset")
    r.kind = HistoryKind::kModemReset;
  else if (f[1] == "pc_reset")
    r.kind = HistoryKind::kPcReset;
  else
    return std::nullopt;
  // The writer puts a tab before the checks even when they are empty, so a whole reset line has
  // exactly five fields.
  if (f.size() != 5 || !ReadField(f[2], "failed=", &r.failed_cycles) ||
      !ReadField(f[3], "modem_resets=", &r.modem_resets))
    return std::nullopt;
  r.checks = std::string(f[4]);
  return r;
}

ParsedHistory ParseHistory(std::string_view text) {
  ParsedHistory h;
  // Text after the last line end may be a write cut short, and a line appended to it would merge
  // with it.
  h.ends_cleanly = text.empty() || text.back() == '\n';
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line == "\r") continue;
    if (auto r = ParseHistoryRecord(line))
      h.records.push_back(std::move(*r));
    else
      ++h.damaged;
  }
  return h;
}

// Only the last record counts, so the list must not yet hold a start record of the present run:
// with that one last, the answer would be that the previous run ended without a stop.
std::string PreviousRunLine(const std::vector<HistoryRecord>& records) {
  if (records.empty()) return {};
  const HistoryRecord& last = records.back();
  switch (last.kind) {
    case HistoryKind::kPcReset:
      return "Started after a PC reset requested at " + LocalTimeText(last.time_s) + " after " +
             std::to_string(last.failed_cycles) + " failed check cycles";
    case HistoryKind::kStop:
      return "The previous run ended with a stop at " + LocalTimeText(last.time_s);
    case HistoryKind::kSleep:
      return "The previous run ended with the PC going to sleep at " + LocalTimeText(last.time_s);
    case HistoryKind::kStart:
    case HistoryKind::kWake:
    case HistoryKind::kModemReset:
      break;
  }
  return "The previous run ended without a stop: the board reset the PC, or power was lost";
}

PcResetBudget CountPcResetBudget(const std::vector<HistoryRecord>& records, int64_t now_s,
                                 int32_t limit) {
  PcResetBudget b;
  if (limit <= 0) return b;
  b.limited = true;
  std::vector<int64_t> times;
  for (const HistoryRecord& r : records)
    if (r.kind == HistoryKind::kPcReset && InWindow(r.time_s, now_s)) times.push_back(r.time_s);
  b.used = static_cast<int32_t>(times.size());
  // More resets than the limit may lie in the window, for example after the limit was lowered;
  // what is left then stays at 0.
  b.left = std::max(0, limit - b.used);
  if (b.left == 0) {
    // The next comes free when enough of the oldest have left the window.
    std::sort(times.begin(), times.end());
    // With a limit of 3 and 5 used, index 2 is taken: once the three oldest have left, two remain
    // and one reset is free. As left is 0, used is at least the limit and the index is never
    // negative.
    b.until_s = times[static_cast<size_t>(b.used - limit)] + kDaySeconds;
  }
  return b;
}

int32_t CountInLastDay(const std::vector<HistoryRecord>& records, HistoryKind kind, int64_t now_s) {
  return static_cast<int32_t>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
    return r.kind == kind && InWindow(r.time_s, now_s);
  }));
}

// A bound of 0 is raised to 1, as Append would otherwise drop the very record it was given.
ResetHistory::ResetHistory(std::string path, size_t bound)
    : path_(std::move(path)), bound_(std::max<size_t>(bound, 1)) {}

std::vector<std::string> ResetHistory::Load() {
  std::vector<std::string> lines;
  int err = 0;
  const std::optional<std::string> text = ReadFile(path_, &err);
  std::lock_guard lock(mutex_);
  records_.clear();
  rewrite_ = false;
  if (!text) {
    if (err == ENOENT)
      lines.push_back("Reset history " + path_ + " not found: a new one is begun");
    else
      lines.push_back("Reset history " + path_ + " cannot be read: " +
                      std::generic_category().message(err) + ": a new one is begun");
    // An unreadable file is replaced rather than appended to.
    rewrite_ = err != ENOENT;
    return lines;
  }
  ParsedHistory parsed = ParseHistory(*text);
  if (parsed.damaged > 0)
    lines.push_back("Reset history " + path_ + ": " + std::to_string(parsed.damaged) +
                    " damaged lines skipped");
  // Each of these leaves the file different from the list in memory or unfit for appending, so the
  // next Append replaces it whole.
  rewrite_ = parsed.damaged > 0 || !parsed.ends_cleanly || parsed.records.size() > bound_;
  if (parsed.records.size() > bound_)
    parsed.records.erase(parsed.records.begin(),
                         parsed.records.end() - static_cast<ptrdiff_t>(bound_));
  records_ = std::move(parsed.records);
  return lines;
}

bool ResetHistory::Append(const HistoryRecord& record, std::string* error) {
  std::lock_guard lock(mutex_);
  // The record stays in memory even when the write below fails, so later counts from Records still
  // include it.
  records_.push_back(record);
  const bool full = records_.size() > bound_;
  if (full) records_.erase(records_.begin(), records_.end() - static_cast<ptrdiff_t>(bound_));
  // The short way is open only below the bound. Once the list is full, each further record pushes
  // out the oldest, and the file is written whole every time.
  if (!full && !rewrite_) return AppendFileSynced(path_, FormatHistoryRecord(record) + "\n", error);
  std::string text;
  for (const HistoryRecord& r : records_) text += FormatHistoryRecord(r) + "\n";
  // On failure rewrite_ keeps its value, so a replacement that was due is tried again by the next
  // Append.
  if (!ReplaceFile(path_, text, error)) return false;
  rewrite_ = false;
  return true;
}

std::vector<HistoryRecord> ResetHistory::Records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

}  // namespace vyr
