// The configuration program's device thread: while the page of the board's
// timing parameters is shown it holds the selected port, identifies the
// board, reads its parameters every 500 ms and carries out the one write or
// test command that the page or the test menu asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "config/device_tools/device_state.h"
#include "device_link/protocol.h"
#include "device_link/receive_thread.h"
#include "platform/thread.h"

namespace vyr::config {

/// pending_command values.
enum PendingCommand : int32_t {
  kNoCommand = 0,
  kWriteParams = 1,
  kModemResetCommand = 2,
  kTimerInitCommand = 3,
  kTimerStopCommand = 4,
  kTimerResetCommand = 5,
  kPcResetCommand = 6,
};

/// The board command of a test request (2..6); 0 for any other value.
uint8_t CommandCodeOf(int32_t pending_command);

/// Works on the state's device_port and reply slot. Created running by the
/// window when the page is chosen; stopped (Terminate + WaitFor) and freed
/// by the window when another page is chosen. It ends within the transaction
/// attempt in progress plus the stop of its receive thread, and closes the
/// port.
class TVYRControlThread : public Thread {
 public:
  explicit TVYRControlThread(DeviceToolsState& state);
  ~TVYRControlThread() override;

  /// The requested operation; the requester fills params_to_write first and
  /// then stores 1 (release). A new request replaces one not yet taken;
  /// requests made while the board is not connected are dropped when it
  /// connects. Back to 0 after each action.
  std::atomic<int32_t> pending_command{kNoCommand};
  DeviceParameters params_to_write;

  /// The port is open and the board identified; stays true until the end.
  std::atomic<bool> device_connected{false};

  /// Counts finished actions; last_action_ok (stored before the count) says
  /// whether the board acknowledged the last one. The window does not look
  /// at them; the command-line tool reports them.
  std::atomic<uint32_t> actions_done{0};
  std::atomic<bool> last_action_ok{false};

  /// Sets pending_command to `command` unless a stop has been requested;
  /// false when it was not set.
  bool Request(int32_t command);

  /// Waits n seconds; ends at once on a stop request.
  void WaitSeconds(uint32_t seconds);

 protected:
  void Execute() override;

 private:
  bool OpenDevicePort();
  void StopReceiveThread();
  bool CarryOut(int32_t command);

  DeviceToolsState& state_;
  std::unique_ptr<TComRcvThread> receive_thread_;
  Link link_;
};

}  // namespace vyr::config
