/*
 * Answers `status` from the daemon's status file, without asking the daemon itself. RunStatus
 * checks the options, reads and parses the text, then has WriterRuns compare the recorded process
 * with the live one, since a daemon that died leaves its last claims behind. That one verdict
 * steers both output forms and the exit status, so they agree on whether the service runs.
 */
#include "lumoctl/status_command.h"

#include <ostream>

#include "lumoctl/lumoctl.h"
#include "platform/file.h"
#include "platform/log_file.h"
#include "platform/stop_record.h"
#include "service/status.h"

namespace vyr::cli {

namespace {

// 0 marks a time that was not set and prints as "never", not as a date.
std::string When(int64_t t) { return t == 0 ? std::string("never") : LocalTimeText(t); }

// The daemon that wrote the file still runs: its process exists and is the
// same one (a pid can be given again to another process).
bool WriterRuns(const DaemonStatus& s) {
  if (!s.running || s.pid == 0) return false;
  const uint64_t start = ProcessStartTime(s.pid);
  // A `start` of 0 counts as not running. A recorded start of 0 leaves the pid alone to decide.
  // Otherwise both must match: pid 812 recorded with start 5000 but now showing 9000 is another
  // process.
  return start != 0 && (s.process_start == 0 || start == s.process_start);
}

void PrintForPerson(const DaemonStatus& s, bool runs, std::ostream& out) {
  if (runs)
    out << "Service: running since " << When(s.started_s) << " (pid " << s.pid << ")\n";
  else
    out << "Service: not running (last started " << When(s.started_s) << ")\n";
  // The board flag counts only while the writer runs; a dead daemon's last "connected" would
  // otherwise be shown as current.
  out << "Board: " << (s.board_connected && runs ? "connected" : "not connected") << " on "
      << s.port;
  if (!s.board.empty()) out << ", " << s.board;
  if (s.board_connected && runs)
    out << ", since " << When(s.connected_since_s) << ", timer "
        << (s.timer_running ? "running" : "stopped");
  out << "\n";
  out << "Checks: last cycle " << When(s.last_cycle_s);
  if (s.last_cycle_s != 0) out << (s.last_cycle_ok ? ", ok" : ", failed");
  out << "; " << s.failed_cycles_in_row << " failed in a row\n";
  out << "Resets in the last 24 h: modem " << s.modem_resets_24h << ", PC " << s.pc_resets_24h
      << "; in the history: modem " << s.modem_resets_total << ", PC " << s.pc_resets_total << "\n";
  if (s.pc_reset_limit > 0) {
    out << "PC reset budget: " << s.pc_resets_left << " of " << s.pc_reset_limit << " left";
    // With a limit of 3 and 0 left, this gives "0 of 3 left, modem resets only until" and the
    // time.
    if (s.pc_resets_left == 0)
      out << ", modem resets only until " << When(s.pc_resets_blocked_until_s);
    out << "\n";
  } else {
    out << "PC reset budget: no limit\n";
  }
  if (s.program.empty()) {
    out << "Program: none supervised\n";
  } else {
    out << "Program: " << s.program << ", ";
    if (s.program_checked_s == 0)
      out << "not checked yet";
    else
      out << (s.program_running ? "running" : "not running") << " at " << When(s.program_checked_s);
    out << "; started " << s.program_starts << " times\n";
  }
}

}  // namespace

std::string StatusFilePath() { return PathInFolder(StatusDirectory(), "status.json"); }

int RunStatus(const std::vector<std::string>& args, const std::string& path, std::ostream& out,
              std::ostream& err) {
  bool json = false;
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else {
      err << "vyr_lumoctl: status takes only --json, not '" << a << "' (see --help)\n";
      return kExitUsage;
    }
  }
  int error = 0;
  const std::optional<std::string> text = ReadFile(path, &error);
  if (!text) {
    // No file: the service has not run since the system started (or it
    // runs where this tool does not look).
    if (json)
      out << "{\n  \"running\": false\n}\n";
    else
      out << "Service: not running (no status in " << path << ")\n";
    return kStatusNotRunning;
  }
  const std::optional<DaemonStatus> status = ParseStatusJson(*text);
  if (!status) {
    err << "vyr_lumoctl: " << path << " cannot be read as a status\n";
    return kStatusUnknown;
  }
  const bool runs = WriterRuns(*status);
  if (json) {
    // As the daemon wrote it, but a daemon that died says nothing more.
    if (runs || !status->running) {
      out << *text;
    } else {
      // Only the claims about the present are cleared, in a copy; counters and past times stay as
      // recorded.
      DaemonStatus ended = *status;
      ended.running = false;
      ended.board_connected = false;
      ended.timer_running = false;
      out << StatusJson(ended);
    }
  } else {
    PrintForPerson(*status, runs, out);
  }
  if (!runs) return kStatusNotRunning;
  // Reached only with a live writer, so the flag can be taken as it stands.
  return status->board_connected ? kStatusConnected : kStatusNoBoard;
}

}  // namespace vyr::cli
