#include "board_tools/control_thread.h"

#include "board_tools/param_write.h"
#include "device_link/port_list.h"
#include "platform/tick.h"

namespace vyr::config {
namespace {

constexpr uint32_t kPassPauseMs = 50;
constexpr uint64_t kReadPeriodMs = 500;
constexpr int kOpenTries = 5;

}  // namespace

TVYRControlThread::TVYRControlThread(DeviceToolsState& state)
    : state_(state), session_(kConfigLink, kConfigReceivePauseMs) {}

bool TVYRControlThread::Request(int32_t request) {
  if (Terminated()) return false;
  pending_.store(request, std::memory_order_release);
  return true;
}

bool TVYRControlThread::RequestWrite(const DeviceParameters& params,
                                     const std::string& settings_path) {
  // A write in progress reads params_to_write_: it is left alone (the page's
  // button is disabled meanwhile anyway).
  if (Terminated() || WritePending()) return false;
  params_to_write_ = params;
  settings_path_ = settings_path;
  return Request(kWrite);
}

bool TVYRControlThread::RequestCommand(BoardCommand command) {
  return Request(kCommandBase + static_cast<int32_t>(command));
}

void TVYRControlThread::WaitSeconds(uint32_t seconds) { Sleep(seconds * 1000); }

bool TVYRControlThread::OpenDevicePort() {
  const std::string name = state_.SelectedPort();
  if (!PortIsListed(name)) {
    state_.open_error.store(PortOpenError::kMissing);
    WaitSeconds(1);
    return false;
  }
  for (int attempt = 0; attempt < kOpenTries && !Terminated(); ++attempt) {
    PortOpenError why = PortOpenError::kNone;
    const bool opened = session_.Open(name, &why);
    state_.open_error.store(opened ? PortOpenError::kNone : why);
    if (opened) return true;
    WaitSeconds(1);
  }
  WaitSeconds(1);
  return false;
}

void TVYRControlThread::CarryOut(int32_t request) {
  if (request == kWrite) {
    // The result is not shown: the page keeps the user's values either way,
    // and the settings file is safe for whichever period the board holds.
    const ParamWriteResult result =
        WriteParamsAndStoreLifePeriod(session_, params_to_write_, settings_path_);
    // The page is filled again: it then shows what the board stored (a pulse
    // width rounded to the board's step), not what was typed; the read-back
    // has already agreed on it.
    state_.ClearParamsReady();
    state_.fill_pending.store(true, std::memory_order_release);
    agreement_ = ReadAgreement();
    if (result.read_back) {
      agreement_.Take(result.held);
      state_.reads_disagree.store(false);
      state_.StoreParams(result.held);
    }
  } else {
    session_.Send(static_cast<BoardCommand>(request - kCommandBase));
  }
}

void TVYRControlThread::Execute() {
  pending_.store(kNone);
  device_connected.store(false);
  state_.ClearParamsReady();
  state_.reads_disagree.store(false);
  uint64_t next_read = 0;

  while (!Terminated()) {
    if (!device_connected.load()) {
      std::string reply;
      int support = kNoDeviceYet;
      if (OpenDevicePort() && session_.Identify(&reply, &support)) {
        state_.SetIdentity(reply);
        state_.device_support.store(support);
        // A request made while connecting is dropped.
        pending_.store(kNone);
        next_read = MonotonicMs();
        device_connected.store(true);
        state_.Notify();
      }
    }
    if (device_connected.load()) {
      DeviceParameters params;
      if (next_read <= MonotonicMs() && session_.ReadParams(&params)) {
        // A record from a noisy line would fill the page, and a write
        // without edits would then send it back to the board.
        const ReadAgreement::Verdict verdict = agreement_.Take(params);
        if (verdict == ReadAgreement::Verdict::kAgrees) {
          state_.reads_disagree.store(false);
          state_.StoreParams(params);
        } else if (verdict == ReadAgreement::Verdict::kDiffers) {
          state_.reads_disagree.store(true);
          state_.Notify();
        }
        next_read = MonotonicMs() + kReadPeriodMs;
      }
      const int32_t request = pending_.load(std::memory_order_acquire);
      if (request != kNone) {
        CarryOut(request);
        pending_.store(kNone, std::memory_order_release);
        state_.Notify();
      }
    }
    Sleep(kPassPauseMs);
  }
  session_.Close();
}

}  // namespace vyr::config
