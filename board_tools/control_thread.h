// The configuration program's device thread: while the page of the board's
// timing parameters is shown it holds the selected port, identifies the
// board, reads its parameters every 500 ms and carries out the one write or
// test command that the page or the test menu asked for.
#pragma once

#include <atomic>
#include <cstdint>

#include "board_tools/device_state.h"
#include "board_tools/param_write.h"
#include "device_link/board_session.h"
#include "platform/thread.h"

namespace vyr::config {

/// Created running by the window when the page is chosen; stopped (Terminate
/// + WaitFor) and freed by the window when another page is chosen. It ends
/// within the transaction attempt in progress plus the stop of its receive
/// thread, and closes the port.
class TVYRControlThread : public Thread {
 public:
  explicit TVYRControlThread(DeviceToolsState& state);

  /// Asks for a parameter write (`params`) or one command; one request is
  /// held at a time and a new one replaces one not yet taken. Requests made
  /// while the board is not connected are dropped when it connects. False,
  /// and nothing asked, once a stop has been requested. After a write the
  /// thread reads the board back and, when it holds the new period, stores
  /// the daemon's life period for it in the settings file at
  /// `settings_path` (see WriteParamsAndStoreLifePeriod).
  bool RequestWrite(const DeviceParameters& params, const std::string& settings_path);
  bool RequestCommand(BoardCommand command);

  /// True while a request waits or is being carried out.
  bool RequestPending() const { return pending_.load(std::memory_order_acquire) != kNone; }
  /// True while a parameter write waits or is being carried out.
  bool WritePending() const { return pending_.load(std::memory_order_acquire) == kWrite; }

  /// The port is open and the board identified; stays true until the end.
  std::atomic<bool> device_connected{false};

  /// Waits n seconds; ends at once on a stop request.
  void WaitSeconds(uint32_t seconds);

 protected:
  void Execute() override;
  void OnTerminate() override { session_.Stop(); }

 private:
  // The pending request: none, a write, or kCommandBase + the command.
  static constexpr int32_t kNone = 0;
  static constexpr int32_t kWrite = 1;
  static constexpr int32_t kCommandBase = 2;

  bool Request(int32_t request);
  bool OpenDevicePort();
  void CarryOut(int32_t request);

  DeviceToolsState& state_;
  std::atomic<int32_t> pending_{kNone};
  DeviceParameters params_to_write_;
  std::string settings_path_;
  BoardSession session_;
  // The periodic reads: only a record two reads in a row agree on is stored.
  ReadAgreement agreement_;
};

}  // namespace vyr::config
