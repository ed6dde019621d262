#include "service/monitoring/monitor_thread.h"

#include <algorithm>

#include "platform/tick.h"
#include "service/log.h"
#include "service/monitoring/http_probe.h"
#include "service/monitoring/ping.h"
#include "service/monitoring/process_list.h"
#include "service/monitoring/program_ctrl.h"

namespace vyr {

CheckEntry ParseCheckEntry(const std::string& entry) {
  const std::string kind = entry.substr(0, 4);
  const std::string host = entry.size() > 7 ? entry.substr(7) : std::string();
  if (kind == "HTTP") return {CheckEntry::kHttp, host};
  if (kind == "ICMP") return {CheckEntry::kIcmp, host};
  return {CheckEntry::kIcmp, entry};
}

ResetDecision ApplyResetPolicy(bool cycle_ok, bool previous_check_ok, const TParamRec& s,
                               ResetPolicyState* st, bool pc_reset_allowed) {
  ResetDecision d;
  // A successful cycle never raises a request. With a limit of 0 or less
  // (or a negative modem-reset limit) the counters alone would otherwise
  // reset a healthy PC at every check.
  if (cycle_ok) return d;
  if (previous_check_ok)
    st->fail_count = 0;
  else
    ++st->fail_count;
  if (st->fail_count >= s.check_fail_loop_count) {
    st->fail_count = 0;
    if (s.reset_modem) {
      d.modem_reset = true;
      ++st->modem_reset_count;
    } else if (s.reset_comp) {
      st->modem_reset_count = 0;
      d.pc_reset = true;
    }
  }
  if (st->modem_reset_count > s.check_fail_loop_count_before_reset_comp && s.reset_comp) {
    st->modem_reset_count = 0;
    d.pc_reset = true;
  }
  if (d.pc_reset && !pc_reset_allowed) {
    d.pc_reset = false;
    d.pc_reset_withheld = true;
    // In its place the modem is reset; when that is already asked for in
    // this cycle, it is not counted twice.
    if (s.reset_modem) d.modem_reset = true;
  }
  return d;
}

int64_t PeriodMs(int32_t seconds) { return static_cast<int64_t>(seconds) * 1000; }

namespace {

// Longer than any run of the service; keeps the heartbeat's sum in range.
constexpr uint64_t kForeverMs = 1ull << 50;

}  // namespace

TOSMonitorThread::TOSMonitorThread(const TParamRec& settings, ResetRequests* device,
                                   std::function<void()> connection_lost,
                                   const DaemonTimings& timings, DaemonRecord* record)
    : heartbeat(timings.monitor_step_allowance_ms),
      settings_(settings),
      device_(device),
      connection_lost_(std::move(connection_lost)),
      timings_(timings),
      record_(record) {}

void TOSMonitorThread::Execute() {
  SetCurrentThreadName("vyr_monitor");
  Schedule check, program;
  // A cycle without check addresses, or a program check without a program,
  // does nothing: neither costs a wake-up.
  const bool checking = settings_.check_addr_count > 0;
  const bool supervising =
      !settings_.program_ctrl_process_name.empty() && !settings_.program_ctrl_command_line.empty();
  while (!Terminated()) {
    heartbeat.Beat(timings_.monitor_step_allowance_ms);
    RunPassLogged("Monitor", [&] {
      uint32_t now = GetTickCount();
      if (checking && check.Due(now)) {
        check.Next(
            now, PeriodMs(check_ok_ ? settings_.check_ok_period_s : settings_.check_fail_period_s));
        ConnectivityCycle();
      }
      if (Terminated()) return;
      now = GetTickCount();
      if (supervising && program.Due(now)) {
        heartbeat.Beat(timings_.monitor_step_allowance_ms);
        program.Next(now, PeriodMs(settings_.program_ctrl_check_period_s));
        ProgramCheck();
      }
    });
    // Nothing happens between the two schedules' due times; only the stop
    // ends the wait early.
    const uint32_t now = GetTickCount();
    uint64_t wait = UINT64_MAX;
    if (checking) wait = check.RemainingMs(now);
    if (supervising) wait = std::min(wait, program.RemainingMs(now));
    // The least time between two passes, so that periods of 0 or less check
    // at this pace rather than without pause.
    wait = std::max(wait, timings_.monitor_pass_gap_ms);
    // Waiting is no lack of progress: the beat covers the wait (a monitor
    // with nothing to do waits for good).
    heartbeat.Beat(static_cast<int64_t>(std::min<uint64_t>(wait, kForeverMs)) +
                   timings_.monitor_step_allowance_ms);
    WaitEvent(wait == UINT64_MAX ? UINT64_MAX : MonotonicMs() + wait);
  }
}

bool TOSMonitorThread::Probe(const std::string& entry) {
  const CheckEntry e = ParseCheckEntry(entry);
  if (e.kind == CheckEntry::kHttp) {
    heartbeat.Beat(HttpProbeLimitMs() + timings_.monitor_step_allowance_ms);
    if (std::string note = HttpProbeNote();
        !note.empty() && reported_helper_faults_.insert(note).second)
      LogWrite(note);
    std::string fault;
    const bool ok = HttpProbe(e.host, &wake_, &fault);
    // When the probe can't be made at all every HTTP check fails; the cause
    // is named once, not at every cycle.
    if (!fault.empty() && reported_helper_faults_.insert(fault).second) LogWrite(fault);
    return ok;
  }
  const int64_t timeout = std::clamp<int64_t>(PeriodMs(settings_.check_wait_resp_s), 0, INT32_MAX);
  // Name resolution has its own bound (the resolver's time-outs and tries),
  // which the step allowance covers.
  heartbeat.Beat(timeout + timings_.monitor_step_allowance_ms);
  return PingHost(e.host, static_cast<int32_t>(timeout), &wake_);
}

std::string TOSMonitorThread::ChecksText(int32_t count) const {
  std::string text;
  for (int32_t i = 0; i < count && i < static_cast<int32_t>(last_results_.size()); ++i) {
    if (!text.empty()) text += "; ";
    text +=
        settings_.check_addr[static_cast<size_t>(i)] + ": " + last_results_[static_cast<size_t>(i)];
  }
  return text;
}

void TOSMonitorThread::ConnectivityCycle() {
  const int32_t count = std::min(settings_.check_addr_count, kMaxCheckAddresses);
  if (count <= 0) return;
  bool ok = false;
  last_results_.resize(static_cast<size_t>(count), "-");
  for (int32_t i = 0; i < count && !ok; ++i) {
    if (Terminated()) return;  // a probe cut short by the stop is no outcome
    ok = Probe(settings_.check_addr[static_cast<size_t>(i)]);
    last_results_[static_cast<size_t>(i)] = ok ? "ok" : "fail";
  }
  if (!ok && Terminated()) return;
  const bool previous = check_ok_;
  if (ok) {
    check_ok_ = true;
    failed_in_row_ = 0;
    LogWrite("ping ok");
  } else {
    check_ok_ = false;
    ++failed_in_row_;
    if (connection_lost_) connection_lost_();
    LogWrite("ping fail");
  }
  if (record_ != nullptr) record_->CycleDone(ok, failed_in_row_);
  const int32_t modem_resets_before = policy_.modem_reset_count;
  const bool pc_allowed = ok || record_ == nullptr || record_->PcResetAllowed();
  const ResetDecision d = ApplyResetPolicy(ok, previous, settings_, &policy_, pc_allowed);
  if (record_ != nullptr) {
    // The modem resets of this escalation, the one raised now included.
    const ResetCause cause{failed_in_row_, modem_resets_before + (d.modem_reset ? 1 : 0),
                           ChecksText(count)};
    if (d.pc_reset_withheld) record_->PcResetWithheld();
    if (d.pc_reset) record_->SetPcResetCause(cause);
    if (d.modem_reset) record_->SetModemResetCause(cause);
  }
  if (device_ != nullptr) {
    if (d.modem_reset) device_->RequestModemReset();
    if (d.pc_reset) device_->RequestPcReset();
  }
}

void TOSMonitorThread::ProgramCheck() {
  if (settings_.program_ctrl_process_name.empty() || settings_.program_ctrl_command_line.empty())
    return;
  const bool running = IsProcessRunning(settings_.program_ctrl_process_name);
  if (record_ != nullptr) record_->ProgramChecked(running);
  if (running) {
    LogWrite("check process ok");
    return;
  }
  LogWrite("check process fail");
  if (StartProcessAsConsoleUser(settings_.program_ctrl_command_line,
                                settings_.program_ctrl_token_process, LogWrite)) {
    LogWrite("start process ok");
    if (record_ != nullptr) record_->ProgramStarted();
  } else {
    LogWrite("start process fail");
  }
}

}  // namespace vyr
