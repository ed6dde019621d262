// The reset history: what the daemon asked of the board and when it started
// and stopped, kept across the resets themselves, and the PC reset budget
// that is counted from it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/status.h"

namespace vyr {

enum class HistoryKind { kStart, kStop, kModemReset, kPcReset, kSleep, kWake };

/// One record. The cause is kept for the two resets only.
struct HistoryRecord {
  int64_t time_s = 0;  // seconds since 1970, UTC
  HistoryKind kind = HistoryKind::kStart;
  int32_t failed_cycles = 0;  // failed check cycles in a row
  int32_t modem_resets = 0;   // modem resets of this escalation so far
  std::string checks;         // the last result of each check address

  bool operator==(const HistoryRecord&) const = default;
};

/// One line of the history file, without its line end: the UTC time, the
/// kind ("start", "stop", "modem_reset", "pc_reset", "sleep", "wake"), and for a reset
/// "failed=N", "modem_resets=N" and the check results, separated by tabs.
/// Tabs and line ends inside the checks become blanks.
std::string FormatHistoryRecord(const HistoryRecord& record);
std::optional<HistoryRecord> ParseHistoryRecord(std::string_view line);

/// A history file's text: its records in order, and how many lines could
/// not be read (a power loss in the middle of a write, a hand edit).
struct ParsedHistory {
  std::vector<HistoryRecord> records;
  int32_t damaged = 0;
  bool ends_cleanly = true;  // empty, or ends with a line end
};
ParsedHistory ParseHistory(std::string_view text);

/// How the run before this one ended, for the log's first lines: after a PC
/// reset request, without a stop (the board reset the PC, or power was
/// lost), with a stop, or with the PC asleep (a pause in order: the board's
/// timer was stopped, and the PC was not woken or was started afresh from
/// hibernation); empty for an empty history.
std::string PreviousRunLine(const std::vector<HistoryRecord>& records);

inline constexpr int64_t kDaySeconds = 24 * 60 * 60;

/// The PC resets left of `limit` per 24 h at `now_s`. A record counts when
/// it lies within 24 h of now on either side: one dated up to a day ahead
/// (the clock was set back a little) still counts; older ones, and those
/// dated further ahead (the clock jumped back), do not, so that a clock
/// that jumps neither spends the budget nor blocks the resets for good.
/// `until_s` is when the next one comes free while none is left, at most
/// two days after now.
struct PcResetBudget {
  bool limited = false;  // limit > 0
  int32_t used = 0;
  int32_t left = 0;  // meaningful when limited
  int64_t until_s = 0;
};
PcResetBudget CountPcResetBudget(const std::vector<HistoryRecord>& records, int64_t now_s,
                                 int32_t limit);

/// Records of `kind` in the 24 h before `now_s` (the same window as the
/// budget's).
int32_t CountInLastDay(const std::vector<HistoryRecord>& records, HistoryKind kind, int64_t now_s);

/// The history file: read once at start, then appended to, each record
/// flushed to the disk before the call returns. It holds the last `bound`
/// records: the append that would pass the bound rewrites it (atomically)
/// with the newest. A file that cannot be read or written costs only its
/// records: the calls say why, and the daemon goes on. Safe from any thread.
class ResetHistory {
 public:
  explicit ResetHistory(std::string path, size_t bound = 1000);

  const std::string& path() const { return path_; }

  /// Reads the file; what the log should say about it (damaged lines, a
  /// missing or unreadable file), a line each.
  std::vector<std::string> Load();

  /// Adds the record (also when the file cannot be written: the budget still
  /// counts it). False with the reason in *error when it is not on the disk.
  bool Append(const HistoryRecord& record, std::string* error);

  /// The records read and added, oldest first.
  std::vector<HistoryRecord> Records() const;

 private:
  const std::string path_;
  const size_t bound_;
  mutable std::mutex mutex_;
  std::vector<HistoryRecord> records_;
  // The file needs a clean rewrite before it is appended to (damaged lines,
  // a last line cut short).
  bool rewrite_ = false;
};

}  // namespace vyr
