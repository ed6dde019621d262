// What the daemon keeps of its own doing for those who look after it: the
// reset history (written before each reset reaches the board), the PC reset
// budget counted from it, the status file and its metrics copy, and the
// system log's warnings. The threads report their events here; nothing here
// wakes on its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/service_events.h"
#include "platform/service_folder.h"
#include "service/reset_history.h"
#include "service/status.h"
#include "settings/settings.h"

namespace vyr {

/// The cause of a reset request, as the monitor saw it when it raised it.
struct ResetCause {
  int32_t failed_cycles = 0;
  int32_t modem_resets = 0;
  std::string checks;
};

/// Seconds since 1970, UTC, by the system's clock (which may be wrong).
int64_t WallClockSeconds();

class DaemonRecord {
 public:
  /// Files: the history in `state_dir`, the status file in `status_dir`,
  /// the metrics in settings.status_textfile_dir when that is not empty.
  /// `judge` decides whether the two folders and what they hold can be
  /// trusted (the system's own judge, or a test's answer).
  DaemonRecord(const TParamRec& settings, std::string state_dir, std::string status_dir,
               TrustJudge judge = JudgeObjectAt);

  /// At the start, once the log is open: makes or checks the state and
  /// status folders (what was refused or tightened is said in the log and
  /// the system log), reads the history, says in the log how the last run
  /// ended, records the start and writes the status.
  void Started();
  /// At an orderly stop: records it; the status says the service is stopped.
  void Stopped();

  // The device control thread.
  void BoardConnected(const std::string& identity);
  void BoardDisconnected();
  /// The board took the timer stop because the PC goes to sleep: recorded
  /// as a pause in order. Awake(): the PC woke, the run goes on.
  void Asleep();
  void Awake();
  /// Called before the reset command is sent: records it (flushed to the
  /// disk), with the cause the monitor gave, and tells the system log.
  void BeforeModemReset();
  void BeforePcReset();

  // The monitor thread.
  /// The cause of the request about to be raised.
  void SetModemResetCause(const ResetCause& cause);
  void SetPcResetCause(const ResetCause& cause);
  /// Whether the PC reset budget allows another PC reset now.
  bool PcResetAllowed();
  /// An escalation to a PC reset was withheld by the budget: says so in the
  /// log and the system log.
  void PcResetWithheld();
  void CycleDone(bool ok, int32_t failed_in_row);
  void ProgramChecked(bool running);
  void ProgramStarted();

  const ResetHistory& history() const { return history_; }

 private:
  void Record(HistoryKind kind, const ResetCause& cause);
  // Writes the status (and the metrics) when they differ from the last
  // written. Called with mutex_ held.
  void PublishLocked();
  void Warn(ServiceEvent event, const std::string& text);
  void SecureFolder(const std::string& dir);

  const TParamRec& settings_;
  const TrustJudge judge_;
  const std::string state_dir_;
  const std::string status_dir_;
  const std::string status_path_;
  ResetHistory history_;
  std::mutex mutex_;
  DaemonStatus status_;
  ResetCause modem_cause_, pc_cause_;
  std::string written_json_, written_metrics_;
  bool history_fault_said_ = false;
  bool status_fault_said_ = false;
  bool metrics_fault_said_ = false;
};

}  // namespace vyr
