/*
 * Runs the board's transactions over one open port, with a receive thread that is started after
 * the port opens and must end before it closes. Two links share the port, the reply slot and the
 * same stop and sleep callbacks: one follows the caller's profile, the other makes each
 * transaction stop-aware for sends with a deadline. A stop flag and a deadline feed a single
 * stopped test, which also ends sleeps. On top of this, parameters are read repeatedly until two
 * successive records match.
 */
#include "device_link/board_session.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/tick.h"

namespace vyr {

uint8_t CommandCode(BoardCommand command) {
  switch (command) {
    case BoardCommand::kModemReset:
      return CMD_MODEM_RESET;
    case BoardCommand::kTimerInit:
      return CMD_TIMER_INIT;
    case BoardCommand::kTimerStop:
      return CMD_TIMER_STOP;
    case BoardCommand::kTimerReset:
      return CMD_TIMER_RESET;
    case BoardCommand::kPcReset:
      return CMD_PC_RESET;
  }
  return 0;
}

namespace {

// Works on its own copy, so the caller's profile, and with it link_, keeps its stop_aware
// settings.
LinkProfile StopAware(LinkProfile profile) {
  for (TransactionProfile* t : {&profile.send_command, &profile.identify, &profile.read_params,
                                &profile.write_params, &profile.query_identity})
    t->stop_aware = true;
  return profile;
}

}  // namespace

BoardSession::BoardSession(const LinkProfile& profile, uint32_t receive_pause_ms)
    : receive_pause_ms_(receive_pause_ms),
      link_(port_, slot_, profile,
            LinkWaits{.stop_requested = [this] { return Stopped(); },
                      .sleep = [this](uint32_t ms) { Sleep(ms); }}),
      bounded_profile_(StopAware(profile)),
      bounded_link_(port_, slot_, bounded_profile_,
                    LinkWaits{.stop_requested = [this] { return Stopped(); },
                              .sleep = [this](uint32_t ms) { Sleep(ms); }}) {}

BoardSession::~BoardSession() { Close(); }

bool BoardSession::Open(const std::string& name, PortOpenError* why) {
  Close();
  if (!port_.Open(9600, name, nullptr, why)) return false;
  auto receiver = std::make_unique<TComRcvThread>(port_, slot_, receive_pause_ms_);
  if (!receiver->Start()) {
    port_.Close();
    // The successful port open has already set *why to kNone, so the cause must be overwritten
    // here.
    if (why != nullptr) *why = PortOpenError::kOther;
    return false;
  }
  // Handed over only once started, so a non-null receiver_ means there is a thread to wait for.
  receiver_ = std::move(receiver);
  return true;
}

void BoardSession::Close() {
  if (receiver_) {
    receiver_->Terminate();
    // One pause plus one read at most; freed only once it has ended.
    while (!receiver_->WaitFor(1000)) {
    }
    receiver_.reset();
  }
  port_.Close();
}

bool BoardSession::CloseWithin(uint32_t timeout_ms) {
  if (receiver_) {
    receiver_->Terminate();
    // On a time-out receiver_ is kept, so a later Close() or CloseWithin() can resume the wait.
    if (!receiver_->WaitFor(timeout_ms)) return false;
    receiver_.reset();
  }
  port_.Close();
  return true;
}

bool BoardSession::Identify(std::string* reply, int* device_support) {
  return link_.IdentifyDevice(reply, device_support);
}

std::string BoardSession::QueryIdentity() { return link_.QueryDeviceIdentity(); }

bool BoardSession::ReadParams(DeviceParameters* out) { return link_.ReadDeviceParameters(out); }

bool BoardSession::WriteParams(const DeviceParameters& params) {
  return link_.WriteDeviceParameters(params);
}

bool BoardSession::Send(BoardCommand command) { return link_.SendCommand(CommandCode(command)); }

bool BoardSession::SendBefore(BoardCommand command, uint64_t deadline_ms) {
  // Room for the first frame to go out, however late the call.
  constexpr uint64_t kFirstFrameMs = 50;
  // A deadline already past is moved forward: with 1000 asked for at 1200, the send gets until
  // 1250.
  SetDeadline(std::max(deadline_ms, MonotonicMs() + kFirstFrameMs));
  const bool acknowledged = bounded_link_.SendCommand(CommandCode(command));
  // Clears the deadline instead of restoring it: one the caller set earlier is gone after this
  // call.
  SetDeadline(0);
  return acknowledged;
}

void BoardSession::Stop() {
  {
    // Sleep() tests the flag and starts waiting under this mutex. Without it, the notify could
    // fall between those two steps and be lost, and the sleep would run its full time.
    std::lock_guard lock(wait_mutex_);
    stop_.store(true, std::memory_order_release);
  }
  wait_cv_.notify_all();
}

void BoardSession::ClearStop() { stop_.store(false, std::memory_order_release); }

bool BoardSession::Stopped() const {
  if (stop_.load(std::memory_order_acquire)) return true;
  const uint64_t deadline = deadline_ms_.load(std::memory_order_relaxed);
  return deadline != 0 && MonotonicMs() >= deadline;
}

void BoardSession::SetDeadline(uint64_t deadline_ms) {
  deadline_ms_.store(deadline_ms, std::memory_order_relaxed);
}

bool BoardSession::Sleep(uint32_t ms) {
  uint64_t until = MonotonicMs() + ms;
  const uint64_t deadline = deadline_ms_.load(std::memory_order_relaxed);
  if (deadline != 0) until = std::min(until, deadline);
  std::unique_lock lock(wait_mutex_);
  for (;;) {
    // Tested before the elapsed time: when the deadline cuts a sleep short, both conditions hold
    // at once and the result must be false.
    if (Stopped()) return false;
    const uint64_t now = MonotonicMs();
    if (now >= until) return true;
    wait_cv_.wait_for(lock, std::chrono::milliseconds(until - now));
  }
}

ReadAgreement::Verdict ReadAgreement::Take(const DeviceParameters& read) {
  const Verdict verdict = !last_           ? Verdict::kFirst
                          : *last_ == read ? Verdict::kAgrees
                                           : Verdict::kDiffers;
  // Replaced even when the records differ, so only neighbours count: A, B, B agrees on the third
  // read, A, B, A does not.
  last_ = read;
  return verdict;
}

bool ReadAgreedParams(BoardSession& session, DeviceParameters* out, int max_reads,
                      const std::function<bool()>& go_on) {
  // The pause between two reads, as the window's device thread makes them.
  constexpr uint32_t kReadPauseMs = 50;
  ReadAgreement agreement;
  for (int read = 0; read < max_reads && !session.Stopped(); ++read) {
    if (go_on && !go_on()) return false;
    DeviceParameters params;
    // A failed read uses up one of max_reads but leaves the agreement untouched, so A, failure, A
    // still agrees. With max_reads below 2 the result is always false.
    if (session.ReadParams(&params) && agreement.Take(params) == ReadAgreement::Verdict::kAgrees) {
      *out = params;
      return true;
    }
    session.Sleep(kReadPauseMs);
  }
  return false;
}

}  // namespace vyr
