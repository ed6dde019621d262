/*
 * Drives one board over the selected serial port in a single loop: connect and identify, then read
 * the parameters periodically and carry out at most one request per pass. Link does the
 * transactions while a separate receive thread works on the same port and reply slot, so that
 * thread must be running before the board is identified and stopped before the port is closed.
 * Requests come in through pending_command; results go out through the shared state and the
 * atomics, with Notify after connecting and after each action.
 */
#include "config/device_tools/control_thread.h"

#include "device_link/port_list.h"
#include "platform/tick.h"

namespace vyr::config {
namespace {

constexpr uint32_t kPassPauseMs = 50;
constexpr uint64_t kReadPeriodMs = 500;
constexpr int kOpenTries = 5;

}  // namespace

uint8_t CommandCodeOf(int32_t pending_command) {
  switch (pending_command) {
    case kModemResetCommand:
      return CMD_MODEM_RESET;
    case kTimerInitCommand:
      return CMD_TIMER_INIT;
    case kTimerStopCommand:
      return CMD_TIMER_STOP;
    case kTimerResetCommand:
      return CMD_TIMER_RESET;
    case kPcResetCommand:
      return CMD_PC_RESET;
    default:
      return 0;
  }
}

// Link gets this thread's stop flag and sleep, so a stop request is seen inside a transaction's
// waits too.
TVYRControlThread::TVYRControlThread(DeviceToolsState& state)
    : state_(state),
      link_(state.device_port, state.reply_slot, kConfigLink,
            LinkWaits{.stop_requested = [this] { return Terminated(); },
                      .sleep = [this](uint32_t ms) { Sleep(ms); }}) {}

TVYRControlThread::~TVYRControlThread() {
  // The owner has seen the thread end; a receive thread is never left behind.
  StopReceiveThread();
}

bool TVYRControlThread::Request(int32_t command) {
  if (Terminated()) return false;
  // The release store pairs with the acquire load in Execute: params_to_write, filled before this
  // call, is visible to the thread once it sees the command.
  pending_command.store(command, std::memory_order_release);
  return true;
}

void TVYRControlThread::WaitSeconds(uint32_t seconds) { Sleep(seconds * 1000); }

void TVYRControlThread::StopReceiveThread() {
  if (!receive_thread_) return;
  receive_thread_->Terminate();
  // One pause plus one read at most; the object is freed only after its end.
  while (!receive_thread_->WaitFor(1000)) {
  }
  receive_thread_.reset();
}

// Up to five tries a second apart, then one more second. A port that stays busy therefore costs
// about 6 s before Execute calls again, and the selected name is read afresh on that call.
bool TVYRControlThread::OpenDevicePort() {
  const std::string name = state_.SelectedPort();
  if (!PortIsListed(name)) {
    WaitSeconds(1);
    return false;
  }
  for (int attempt = 0; attempt < kOpenTries && !Terminated(); ++attempt) {
    // The receive thread uses device_port by reference, so it has to end before the port is closed
    // and reopened.
    StopReceiveThread();
    state_.device_port.Close();
    if (state_.device_port.Open(9600, kPortPathPrefix + name)) {
      auto reader = std::make_unique<TComRcvThread>(state_.device_port, state_.reply_slot,
                                                    kConfigReceivePauseMs);
      if (!reader->Start()) {
        state_.device_port.Close();
        return false;
      }
      receive_thread_ = std::move(reader);
      return true;
    }
    WaitSeconds(1);
  }
  WaitSeconds(1);
  return false;
}

bool TVYRControlThread::CarryOut(int32_t command) {
  bool ok = false;
  if (command == kWriteParams) {
    // The page's refill is cancelled whether or not the write succeeds.
    ok = link_.WriteDeviceParameters(params_to_write);
    // The page keeps what the user typed: no later read refills it.
    state_.fill_pending.store(false, std::memory_order_release);
    state_.ClearParamsReady();
  } else if (const uint8_t code = CommandCodeOf(command); code != 0) {
    ok = link_.SendCommand(code);
  }
  return ok;
}

void TVYRControlThread::Execute() {
  pending_command.store(kNoCommand);
  device_connected.store(false);
  state_.ClearParamsReady();
  // Zero is already past, so no read is held back by the timer.
  uint64_t next_read = 0;

  while (!Terminated()) {
    if (!device_connected.load()) {
      std::string reply;
      int support = kNoDeviceYet;
      if (OpenDevicePort() && link_.IdentifyDevice(&reply, &support)) {
        state_.SetIdentity(reply);
        state_.device_support.store(support);
        // A request made while connecting is dropped.
        pending_command.store(kNoCommand);
        next_read = MonotonicMs();
        device_connected.store(true);
        state_.Notify();
      }
    }
    if (device_connected.load()) {
      DeviceParameters params;
      // A failed read leaves next_read alone and is retried on the next pass. After a success the
      // period runs from the end of the read: done at 10000, next due at 10500.
      if (next_read <= MonotonicMs() && link_.ReadDeviceParameters(&params)) {
        state_.StoreParams(params);
        next_read = MonotonicMs() + kReadPeriodMs;
      }
      const int32_t command = pending_command.load(std::memory_order_acquire);
      if (command != kNoCommand) {
        const bool ok = CarryOut(command);
        pending_command.store(kNoCommand, std::memory_order_release);
        // Counted once the slot is free again, so that a caller that waits
        // for the count can make its next request at once.
        last_action_ok.store(ok, std::memory_order_relaxed);
        // A caller that loads the count with acquire also sees the last_action_ok stored before
        // it.
        actions_done.fetch_add(1, std::memory_order_release);
        state_.Notify();
      }
    }
    Sleep(kPassPauseMs);
  }
  StopReceiveThread();
  state_.device_port.Close();
}

}  // namespace vyr::config
