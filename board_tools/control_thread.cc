#include "board_tools/control_thread.h"

#include "board_tools/param_write.h"
#include "device_link/port_list.h"
#include "platform/tick.h"

namespace vyr::config {
namespace {

constexpr uint64_t kReadPeriodMs = 500;
// A read that failed is tried again after this pause, and a connect pass
// that failed at once after this one.
constexpr uint64_t kReadRetryMs = 50;
constexpr uint32_t kConnectRetryMs = 50;
constexpr int kOpenTries = 5;

}  // namespace

TVYRControlThread::TVYRControlThread(DeviceToolsState& state)
    : state_(state), session_(kConfigLink, kConfigReceivePauseMs) {}

bool TVYRControlThread::Ask(Request request) {
  {
    std::lock_guard lock(requests_mutex_);
    // The board's connection is taken as it is when the request is made: a
    // request made before it would be carried out on a board the user could
    // not yet see.
    if (closed_ || Terminated() || !device_connected.load()) return false;
    outstanding_.fetch_add(1, std::memory_order_acq_rel);
    if (request.write) writes_outstanding_.fetch_add(1, std::memory_order_acq_rel);
    requests_.push_back(std::move(request));
  }
  Wake();
  return true;
}

bool TVYRControlThread::RequestWrite(const DeviceParameters& params,
                                     const std::string& settings_path) {
  Request request;
  request.write = true;
  request.params = params;
  request.settings_path = settings_path;
  return Ask(std::move(request));
}

bool TVYRControlThread::RequestCommand(BoardCommand command) {
  Request request;
  request.command = command;
  return Ask(std::move(request));
}

bool TVYRControlThread::Take(Request* request) {
  std::lock_guard lock(requests_mutex_);
  if (requests_.empty()) return false;
  *request = std::move(requests_.front());
  requests_.pop_front();
  return true;
}

void TVYRControlThread::Close() {
  std::lock_guard lock(requests_mutex_);
  closed_ = true;
  requests_.clear();
  outstanding_.store(0, std::memory_order_release);
  writes_outstanding_.store(0, std::memory_order_release);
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

void TVYRControlThread::CarryOut(const Request& request) {
  if (request.write) {
    // The result is not shown: the page keeps the user's values either way,
    // and the settings file is safe for whichever period the board holds.
    const ParamWriteResult result =
        WriteParamsAndStoreLifePeriod(session_, request.params, request.settings_path);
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
    session_.Send(request.command);
  }
}

void TVYRControlThread::Execute() {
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
        next_read = MonotonicMs();
        device_connected.store(true);
        state_.Notify();
      } else {
        Sleep(kConnectRetryMs);
      }
      continue;
    }
    if (next_read <= MonotonicMs()) {
      DeviceParameters params;
      if (session_.ReadParams(&params)) {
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
      } else {
        next_read = MonotonicMs() + kReadRetryMs;
      }
    }
    Request request;
    while (!Terminated() && Take(&request)) {
      CarryOut(request);
      if (request.write) writes_outstanding_.fetch_sub(1, std::memory_order_acq_rel);
      outstanding_.fetch_sub(1, std::memory_order_acq_rel);
      state_.Notify();
    }
    WaitEvent(next_read);
  }
  Close();
  state_.Notify();
  session_.Close();
}

}  // namespace vyr::config
