#include "service/control_thread.h"

#include <algorithm>

#include "device_link/port_list.h"
#include "platform/tick.h"
#include "service/log.h"

namespace vyr {

// The service's transactions do not look at the stop request and sleep
// plainly: the timer stop is itself sent after the request.
TVYRControlThread::TVYRControlThread(const TParamRec& settings, BoardSession& session,
                                     const DaemonTimings& timings, DaemonRecord* record)
    : heartbeat(timings.device_step_allowance_ms),
      settings_(settings),
      session_(session),
      timings_(timings),
      record_(record) {}

void TVYRControlThread::OnTerminate() { terminate_at_ms_ = MonotonicMs(); }

void TVYRControlThread::RequestModemReset() {
  modem_reset_request = true;
  Wake();
}

void TVYRControlThread::RequestPcReset() {
  pc_reset_request = true;
  Wake();
}

bool TVYRControlThread::Suspend(uint32_t timeout_ms) {
  std::unique_lock lock(sleep_mutex_);
  resume_wanted_ = false;
  sleep_asked_at_ms_ = MonotonicMs();
  const uint64_t ticket = ++sleeps_asked_;
  Wake();
  return sleep_done_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return sleeps_done_ >= ticket; });
}

void TVYRControlThread::Resume() {
  resume_wanted_ = true;
  Wake();
}

// Returns early, at once, on a terminate request or a suspend.
void TVYRControlThread::WaitMs(uint32_t ms) {
  heartbeat.Beat(static_cast<int64_t>(ms) + timings_.device_step_allowance_ms);
  const uint64_t due = MonotonicMs() + ms;
  // A wake for a reset request ends the wait only for another look: the
  // request waits for the board.
  while (!SleepPending() && WaitEvent(due) && MonotonicMs() < due) {
  }
}

// Between passes nothing happens until the next life message is due or a
// request is raised (a wake); a request raised during the pass ends the
// wait at once.
void TVYRControlThread::WaitForNextPass() {
  uint64_t due = MonotonicMs() + timings_.device_pass_gap_ms;
  // Asleep, the thread waits for the wake-up (or the stop) alone.
  if (asleep_) due = UINT64_MAX;
  // A request raised while disconnected is still set: the first running
  // pass carries it out. A life message goes out once its due time is
  // earlier than now.
  if (timer_running_ && !modem_reset_request && !pc_reset_request) {
    // Compared signed: a period of 0 or less puts the due time in the past.
    const int64_t life_due = static_cast<int64_t>(next_life_message_) + 1;
    if (life_due > static_cast<int64_t>(due)) due = static_cast<uint64_t>(life_due);
  }
  // Waiting is no lack of progress: the beat covers the wait.
  constexpr uint64_t kLongestBeatMs = uint64_t{1} << 40;
  heartbeat.Beat(static_cast<int64_t>(std::min(due - MonotonicMs(), kLongestBeatMs)) +
                 timings_.device_step_allowance_ms);
  WaitEvent(due);
}

namespace {
int64_t NowMs() { return static_cast<int64_t>(MonotonicMs()); }
}  // namespace

bool TVYRControlThread::OpenDevicePort() {
  const std::string& name = settings_.vyr_com_port;
  if (!PortIsListed(name)) {
    WaitMs(timings_.port_retry_wait_ms);
    return false;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (session_.Open(name)) return true;
    WaitMs(timings_.port_retry_wait_ms);
  }
  WaitMs(timings_.port_retry_wait_ms);
  return false;
}

// Whatever the file says (a hand edit, an old file), a life period at or
// above the board's watchdog period resets a healthy PC every period: where
// the board's period can be read, it is fed at least three times per period.
// A period is believed only when two reads agree (one noisy reply could make
// any period of it); when none do, the last period so confirmed still
// counts, since the board keeps its period across a reconnect.
int32_t TVYRControlThread::LifePeriodForBoard(const std::string& reply) {
  const int32_t configured = settings_.life_beakon_period_ms;
  if (!ReportsParams(reply)) return configured;
  DeviceParameters params;
  const bool agreed = ReadAgreedParams(session_, &params, kPeriodReads, [this] {
    heartbeat.Beat(timings_.device_step_allowance_ms);
    return !Interrupted() && !session_.LineLost();
  });
  // Asked to stop (or the PC to sleep) meanwhile: the timer stop comes
  // next, the period is moot. The port gone: the connect ends, and the
  // reads come again at the next.
  if (Interrupted() || session_.LineLost()) return configured;
  if (agreed && params.watchdog_period_s > 0) {
    confirmed_period_s_ = params.watchdog_period_s;
  } else {
    const int32_t kept = LifePeriodFor(configured, confirmed_period_s_);
    LogWrite("VYR parameters read fail: the life message period stays " + std::to_string(kept) +
             " ms");
    return kept;
  }
  const int32_t period = LifePeriodFor(configured, confirmed_period_s_);
  // Said at every connect: a reader of the log sees the period in use.
  if (period != configured)
    LogWrite("Life message period " + std::to_string(configured) +
             " ms would not feed the board's watchdog period of " +
             std::to_string(confirmed_period_s_) + " s three times: a life message every " +
             std::to_string(period) + " ms");
  return period;
}

// The configured period, or a third of the board's watchdog period
// (`board_period_s`, 0 when unknown) where that is shorter.
int32_t TVYRControlThread::LifePeriodFor(int32_t configured, int32_t board_period_s) {
  if (board_period_s <= 0) return configured;
  return static_cast<int32_t>(std::min<int64_t>(configured, LongestLifePeriodMs(board_period_s)));
}

void TVYRControlThread::Connect() {
  const std::string& name = settings_.vyr_com_port;
  if (!OpenDevicePort()) {
    LogWrite("VYR COM port open fail (" + name + ")");
    return;
  }
  LogWrite("VYR COM port open ok (" + name + ")");
  // Once asked to stop (or the PC to sleep), the timer stop comes next: a
  // step more would only delay it past the stop's bound.
  if (Interrupted()) return;
  heartbeat.Beat(timings_.device_step_allowance_ms);
  std::string reply;
  if (!session_.Identify(&reply)) {
    LogWrite("VYR version fail");
    return;
  }
  LogWrite("VYR version ok");
  if (Interrupted()) return;
  heartbeat.Beat(timings_.device_step_allowance_ms);
  life_period_ms_ = LifePeriodForBoard(reply);
  if (Interrupted()) return;
  // The adapter went away during the reads (unplugged): the next pass opens
  // the port again, rather than try the timer start on a line that is gone.
  if (session_.LineLost()) {
    LogWrite("VYR COM port lost (" + name + ")");
    return;
  }
  heartbeat.Beat(timings_.device_step_allowance_ms);
  if (!session_.Send(BoardCommand::kTimerInit)) {
    LogWrite("VYR timer init fail");
    return;
  }
  LogWrite("VYR timer init ok");
  next_life_message_ = NowMs() + life_period_ms_;
  timer_running_ = true;
  if (record_ != nullptr) record_->BoardConnected(reply);
}

void TVYRControlThread::Run() {
  const int64_t now = NowMs();
  if (next_life_message_ < now) {
    next_life_message_ = now + life_period_ms_;
    if (session_.Send(BoardCommand::kTimerReset)) {
      LogWrite("Life message send ok");
    } else {
      LogWrite("Life message send fail");
      timer_running_ = false;
      if (record_ != nullptr) record_->BoardDisconnected();
    }
  }
  if (modem_reset_request.exchange(false)) {
    heartbeat.Beat(timings_.device_step_allowance_ms);
    // On the disk before the board may act on it.
    if (record_ != nullptr) record_->BeforeModemReset();
    session_.Send(BoardCommand::kModemReset);
    LogWrite("modem reset ok");
  }
  if (pc_reset_request.exchange(false)) {
    // On the disk before the PC goes down.
    if (record_ != nullptr) record_->BeforePcReset();
    LogWrite("reset pc ok");
    WaitMs(timings_.pc_reset_wait_ms);
    heartbeat.Beat(timings_.device_step_allowance_ms);
    session_.Send(BoardCommand::kPcReset);
  }
}

void TVYRControlThread::Execute() {
  SetCurrentThreadName("vyr_control");
  // Due times are signed: a period of 0 or less puts the next one at or
  // before now, so a life message goes out at every pass.
  if (settings_.life_beakon_period_ms <= 0) {
    LogWrite("Life message period " + std::to_string(settings_.life_beakon_period_ms) +
             " ms is not positive: a life message is sent at every pass");
  }
  while (!Terminated()) {
    heartbeat.Beat(timings_.device_step_allowance_ms);
    RunPassLogged("Device control", [this] {
      if (SleepStep()) return;
      if (!timer_running_)
        Connect();
      else
        Run();
    });
    WaitForNextPass();
  }
  StopBoardTimer(terminate_at_ms_ != 0 ? terminate_at_ms_.load() : MonotonicMs());
  // A suspend that waits is answered: the timer is stopped as far as it can be.
  std::lock_guard lock(sleep_mutex_);
  sleeps_done_ = sleeps_asked_;
  sleep_done_cv_.notify_all();
}

// Before the PC sleeps the board's timer is stopped as at a stop: asleep,
// the PC sends no life messages and the board would reset it. Once it
// wakes, the board is connected and its timer started as at a start (the
// port may have gone and come back meanwhile, the board's own timer may
// have been started by a power-on).
bool TVYRControlThread::SleepStep() {
  const uint64_t asked = sleeps_asked_;
  if (asked != sleeps_handled_) {
    LogWrite("PC going to sleep");
    const bool was_connected = timer_running_;
    const bool stopped = StopBoardTimer(sleep_asked_at_ms_);
    timer_running_ = false;
    if (record_ != nullptr) {
      if (was_connected) record_->BoardDisconnected();
      // A pause in order only where the board took the stop: else the
      // board may reset the sleeping PC, and the next start must not
      // call that run's end a sleep.
      if (stopped) record_->Asleep();
    }
    asleep_ = true;
    sleeps_handled_ = asked;
    std::lock_guard lock(sleep_mutex_);
    sleeps_done_ = asked;
    sleep_done_cv_.notify_all();
    return true;
  }
  if (asleep_ && resume_wanted_.exchange(false)) {
    asleep_ = false;
    LogWrite("PC woke from sleep");
    if (record_ != nullptr) record_->Awake();
  }
  return asleep_;
}

// A board that missed one life message, answered late or wrongly may well
// have its timer running (it may have taken the timer start that it did not
// acknowledge, or start it alone after power-on): without the timer stop it
// resets the PC one period after the service stopped. So the stop is sent
// whatever the state, best effort: the port is opened again where it is
// closed, once and without the retry waits, and the transaction ends in
// time for the stop's bound, however long the one in progress at the
// request took (its first frame always goes out).
bool TVYRControlThread::StopBoardTimer(uint64_t asked_ms) {
  heartbeat.Beat(timings_.device_step_allowance_ms);
  // What is left of the stop's bound, less a margin for the lines and the
  // end of the thread.
  constexpr uint64_t kMarginMs = 500;
  const uint64_t deadline =
      asked_ms + std::max<uint64_t>(timings_.control_stop_ms, kMarginMs * 2) - kMarginMs;
  const std::string& name = settings_.vyr_com_port;
  auto reopen = [&] { return PortIsListed(name) && session_.Open(name); };
  bool sent = false;
  const bool held = timer_running_ || session_.IsOpen();
  if (held || reopen()) sent = session_.SendBefore(BoardCommand::kTimerStop, deadline);
  // The port held may lead nowhere while the board can be reached again:
  // an adapter unplugged and plugged back (re-enumerated, a loose plug)
  // comes back under the same name, the handle to the old one dead. One
  // reopen by name and a second try, in what is left of the bound.
  if (!sent && held && MonotonicMs() < deadline && reopen()) {
    LogWrite("VYR timer stop: COM port opened again (" + name + ")");
    sent = session_.SendBefore(BoardCommand::kTimerStop, deadline);
  }
  if (sent) {
    LogWrite("VYR timer stop ok");
    timer_running_ = false;
    return true;
  }
  LogWrite("VYR timer stop fail");
  LogWrite(
      "The board's timer may still be running: it resets the PC at the end of its watchdog "
      "period");
  return false;
}

}  // namespace vyr
