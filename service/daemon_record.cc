/*
 * Turns events from the control and monitor threads into history records, a status file, optional
 * metrics and system log warnings. Events that change the status edit status_ under mutex_ and
 * then call PublishLocked(), which recounts the resets from the history before it writes. Record()
 * takes mutex_ itself, so callers must not hold it. A reset passes through in two steps: the
 * monitor stores its cause, and the control thread later copies that cause into the history just
 * before the command goes out. Started() has to run first, because it loads the history that the
 * counts and the PC reset budget rest on.
 */
#include "service/daemon_record.h"

#include <chrono>

#include "platform/file.h"
#include "platform/log_file.h"
#include "platform/service_folder.h"
#include "platform/service_host.h"
#include "platform/stop_record.h"
#include "service/log.h"
#include "service/service_unit.h"

namespace vyr {

namespace {

// The board's name and version from its identification: the printable
// part.
std::string BoardName(const std::string& identity) {
  std::string name;
  // Bytes of 0x80 and above are dropped whether char is signed (they are negative) or unsigned
  // (they exceed 0x7e). "VYR Lumo v2.3.1 \r\n" loses CR and LF here, then its trailing space
  // below; inner and leading spaces stay.
  for (char c : identity)
    if (c >= 0x20 && c < 0x7f) name += c;
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

}  // namespace

int64_t WallClockSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The path and the history are built from the members, since the parameters have been moved from
// by then. This relies on both folder members being declared before status_path_ and history_.
// `settings` is kept by reference and must outlive this object.
DaemonRecord::DaemonRecord(const TParamRec& settings, std::string state_dir, std::string status_dir,
                           TrustJudge judge)
    : settings_(settings),
      judge_(std::move(judge)),
      state_dir_(std::move(state_dir)),
      status_dir_(std::move(status_dir)),
      status_path_(PathInFolder(status_dir_, "status.json")),
      history_(PathInFolder(state_dir_, "reset_history.txt")) {}

void DaemonRecord::SecureFolder(const std::string& dir) {
  for (const std::string& line : SecureServiceFolder(dir, judge_).said) {
    LogWrite(line);
    Warn(ServiceEvent::kStateFolderReplaced, line);
  }
}

void DaemonRecord::Started() {
  SecureFolder(state_dir_);
  // With one folder for both uses, a second pass would check the same place again.
  if (status_dir_ != state_dir_) SecureFolder(status_dir_);
  const std::vector<std::string> problems = history_.Load();
  for (const std::string& line : problems) LogWrite(line);
  // Must come before the start is recorded, or the newest record would be this run's own start
  // instead of the end of the last run.
  const std::string previous = PreviousRunLine(history_.Records());
  if (!previous.empty()) LogWrite(previous);
  Record(HistoryKind::kStart, {});
  std::lock_guard lock(mutex_);
  status_.running = true;
  status_.pid = CurrentProcessId();
  // A process id can be reused after its process ends; together with the start time it still
  // identifies this run.
  status_.process_start = ProcessStartTime(status_.pid);
  status_.started_s = WallClockSeconds();
  status_.port = settings_.vyr_com_port;
  status_.program = settings_.program_ctrl_command_line.empty()
                        ? std::string()
                        : settings_.program_ctrl_process_name;
  PublishLocked();
}

void DaemonRecord::Stopped() {
  Record(HistoryKind::kStop, {});
  std::lock_guard lock(mutex_);
  status_.running = false;
  status_.board_connected = false;
  status_.timer_running = false;
  PublishLocked();
}

void DaemonRecord::BoardConnected(const std::string& identity) {
  std::lock_guard lock(mutex_);
  status_.board = BoardName(identity);
  status_.board_connected = true;
  status_.timer_running = true;
  status_.connected_since_s = WallClockSeconds();
  PublishLocked();
}

// The board's name and connected_since_s keep the values of the last connect; only the two flags
// change.
void DaemonRecord::BoardDisconnected() {
  std::lock_guard lock(mutex_);
  status_.board_connected = false;
  status_.timer_running = false;
  PublishLocked();
}

void DaemonRecord::Asleep() { Record(HistoryKind::kSleep, {}); }

void DaemonRecord::Awake() { Record(HistoryKind::kWake, {}); }

void DaemonRecord::SetModemResetCause(const ResetCause& cause) {
  std::lock_guard lock(mutex_);
  modem_cause_ = cause;
}

void DaemonRecord::SetPcResetCause(const ResetCause& cause) {
  std::lock_guard lock(mutex_);
  pc_cause_ = cause;
}

void DaemonRecord::BeforeModemReset() {
  ResetCause cause;
  {
    // The copy lets the lock go before Record(), which locks the same non-recursive mutex and
    // would otherwise deadlock.
    std::lock_guard lock(mutex_);
    cause = modem_cause_;
  }
  Record(HistoryKind::kModemReset, cause);
  Warn(ServiceEvent::kModemResetRequested, "Modem reset requested after " +
                                               std::to_string(cause.failed_cycles) +
                                               " failed check cycles");
}

void DaemonRecord::BeforePcReset() {
  ResetCause cause;
  {
    std::lock_guard lock(mutex_);
    cause = pc_cause_;
  }
  Record(HistoryKind::kPcReset, cause);
  Warn(ServiceEvent::kPcResetRequested,
       "PC reset requested after " + std::to_string(cause.failed_cycles) +
           " failed check cycles and " + std::to_string(cause.modem_resets) + " modem resets");
}

bool DaemonRecord::PcResetAllowed() {
  // Counted afresh against the current time at each call, so resets that have aged out free the
  // budget without a timer.
  const PcResetBudget b = CountPcResetBudget(history_.Records(), WallClockSeconds(),
                                             settings_.reset_comp_max_count_per_day);
  return !b.limited || b.left > 0;
}

void DaemonRecord::PcResetWithheld() {
  const PcResetBudget b = CountPcResetBudget(history_.Records(), WallClockSeconds(),
                                             settings_.reset_comp_max_count_per_day);
  const std::string line = "PC reset limit of " +
                           std::to_string(settings_.reset_comp_max_count_per_day) +
                           " in 24 h reached: modem resets only until " + LocalTimeText(b.until_s);
  LogWrite(line);
  Warn(ServiceEvent::kPcResetBudgetSpent, line);
}

void DaemonRecord::CycleDone(bool ok, int32_t failed_in_row) {
  std::lock_guard lock(mutex_);
  status_.last_cycle_s = WallClockSeconds();
  status_.last_cycle_ok = ok;
  status_.failed_cycles_in_row = failed_in_row;
  PublishLocked();
}

void DaemonRecord::ProgramChecked(bool running) {
  std::lock_guard lock(mutex_);
  status_.program_checked_s = WallClockSeconds();
  status_.program_running = running;
  PublishLocked();
}

void DaemonRecord::ProgramStarted() {
  std::lock_guard lock(mutex_);
  ++status_.program_starts;
  PublishLocked();
}

void DaemonRecord::Record(HistoryKind kind, const ResetCause& cause) {
  HistoryRecord r;
  r.time_s = WallClockSeconds();
  r.kind = kind;
  r.failed_cycles = cause.failed_cycles;
  r.modem_resets = cause.modem_resets;
  r.checks = cause.checks;
  std::string error;
  // Written before mutex_ is taken. A failure is only logged and not returned, so it does not hold
  // back the reset that follows.
  const bool written = history_.Append(r, &error);
  std::lock_guard lock(mutex_);
  // Said once per run of failures, not at every record.
  if (!written && !history_fault_said_) LogWrite("Reset history cannot be written: " + error);
  // A success clears the flag: fail, fail, success, fail gives two log lines.
  history_fault_said_ = !written;
  // Only resets change the counts taken from the history. Started() and Stopped() publish on their
  // own once they have set their fields.
  if (kind == HistoryKind::kModemReset || kind == HistoryKind::kPcReset) PublishLocked();
}

void DaemonRecord::Warn(ServiceEvent event, const std::string& text) {
  ReportServiceEvent(kServiceName, event, text);
}

void DaemonRecord::PublishLocked() {
  const std::vector<HistoryRecord> records = history_.Records();
  const int64_t now = WallClockSeconds();
  DaemonStatus& s = status_;
  s.modem_resets_24h = CountInLastDay(records, HistoryKind::kModemReset, now);
  s.pc_resets_24h = CountInLastDay(records, HistoryKind::kPcReset, now);
  // status_ lives on between calls, so the totals restart from zero or each publish would add the
  // whole history again.
  s.modem_resets_total = 0;
  s.pc_resets_total = 0;
  for (const HistoryRecord& r : records) {
    if (r.kind == HistoryKind::kModemReset) ++s.modem_resets_total;
    if (r.kind == HistoryKind::kPcReset) ++s.pc_resets_total;
  }
  const PcResetBudget b = CountPcResetBudget(records, now, settings_.reset_comp_max_count_per_day);
  s.pc_reset_limit = b.limited ? settings_.reset_comp_max_count_per_day : 0;
  s.pc_resets_left = b.left;
  // Zero unless a limit applies and is used up: with a limit and one reset left it is 0, with none
  // left it is the budget's until_s.
  s.pc_resets_blocked_until_s = b.limited && b.left == 0 ? b.until_s : 0;

  std::string error;
  const std::string json = StatusJson(s);
  if (json != written_json_) {
    const bool ok =
        EnsureServiceFolder(status_dir_, &error) && ReplaceFile(status_path_, json, &error);
    // Remembered only after a successful write, so a failed one is tried again at the next publish
    // even if the status has not changed.
    if (ok) written_json_ = json;
    if (!ok && !status_fault_said_) LogWrite("Status file cannot be written: " + error);
    status_fault_said_ = !ok;
  }
  // Reached even when the status file could not be written: the two outputs keep separate texts
  // and fault flags, and one failing does not stop the other.
  if (settings_.status_textfile_dir.empty()) return;
  const std::string metrics = StatusMetrics(s);
  if (metrics == written_metrics_) return;
  const bool ok =
      ReplaceFile(PathInFolder(settings_.status_textfile_dir, "vyr_lumo.prom"), metrics, &error);
  if (ok) written_metrics_ = metrics;
  if (!ok && !metrics_fault_said_) LogWrite("Metrics file cannot be written: " + error);
  metrics_fault_said_ = !ok;
}

}  // namespace vyr
