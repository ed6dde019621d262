// The daemon's status for the people and machines that watch many PCs: one
// record, rendered as the status file's JSON and as metrics in the text
// exposition format for a collector's text-file folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyr {

/// What the daemon shows of itself. Times are seconds since 1970 (UTC), 0
/// where there is none yet.
struct DaemonStatus {
  bool running = false;
  uint32_t pid = 0;
  uint64_t process_start = 0;  // the system's start time of the process (tells a reused pid)
  int64_t started_s = 0;

  // The board.
  std::string port;
  std::string board;  // model and version, as the board names itself
  bool board_connected = false;
  int64_t connected_since_s = 0;
  bool timer_running = false;

  // The connectivity checks.
  int64_t last_cycle_s = 0;
  bool last_cycle_ok = false;
  int32_t failed_cycles_in_row = 0;
  int32_t modem_resets_24h = 0;
  int32_t pc_resets_24h = 0;
  int32_t modem_resets_total = 0;
  int32_t pc_resets_total = 0;

  // The supervised program.
  std::string program;  // its name; empty when none is supervised
  int64_t program_checked_s = 0;
  bool program_running = false;
  int32_t program_starts = 0;

  // The PC reset budget.
  int32_t pc_reset_limit = 0;  // 0: no limit
  int32_t pc_resets_left = 0;
  int64_t pc_resets_blocked_until_s = 0;

  bool operator==(const DaemonStatus&) const = default;
};

/// "YYYY-MM-DDThh:mm:ssZ" of `time_s` (seconds since 1970, UTC), and back
/// (nullopt for anything else).
std::string UtcTimeText(int64_t time_s);
std::optional<int64_t> ParseUtcTimeText(std::string_view text);

/// The status file's text: a JSON object, keys in a fixed order.
std::string StatusJson(const DaemonStatus& status);

/// The status back from the status file's text; nullopt when it is no JSON
/// object. Keys that are missing keep their defaults, unknown ones are
/// passed over (a newer daemon may write more).
std::optional<DaemonStatus> ParseStatusJson(std::string_view text);

/// The metrics file's text: every value with its HELP and TYPE lines, names
/// with the "vyr_lumo_" prefix and the unit suffixes of the format's
/// conventions.
std::string StatusMetrics(const DaemonStatus& status);

}  // namespace vyr
