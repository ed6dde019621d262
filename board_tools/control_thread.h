// The configuration program's device thread: while the page of the board's
// timing parameters is shown it holds the selected port, identifies the
// board, reads its parameters every 500 ms and carries out the one write or
// test command that the page or the test menu asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "board_tools/device_state.h"
#include "board_tools/param_write.h"
#include "device_link/board_session.h"
#include "platform/thread.h"

namespace vyr::config {

/// Created running by the window when the page is chosen; stopped (Terminate
/// + WaitFor) and freed by the window when another page is chosen. It ends
/// within the transaction attempt in progress plus the stop of its receive
/// thread, and closes the port. Between its reads it waits on its event, which
/// a request or the stop ends at once.
class TVYRControlThread : public Thread {
 public:
  explicit TVYRControlThread(DeviceToolsState& state);

  /// Asks for a parameter write (`params`, kept with the request) or one
  /// command. Requests are carried out one after another in the order they
  /// were made; one made while another is carried out waits its turn. False,
  /// and nothing asked, while the board is not connected and once a stop has
  /// been requested (requests still waiting then are not carried out). After
  /// a write the thread reads the board back and, when it holds the new
  /// period, stores the daemon's life period for it in the settings file at
  /// `settings_path` (see WriteParamsAndStoreLifePeriod).
  bool RequestWrite(const DeviceParameters& params, const std::string& settings_path);
  bool RequestCommand(BoardCommand command);

  /// True while a request waits or is being carried out.
  bool RequestPending() const { return outstanding_.load(std::memory_order_acquire) > 0; }
  /// True while a parameter write waits or is being carried out.
  bool WritePending() const { return writes_outstanding_.load(std::memory_order_acquire) > 0; }

  /// The port is open and the board identified; stays true until the end.
  std::atomic<bool> device_connected{false};

  /// Waits n seconds; ends at once on a stop request.
  void WaitSeconds(uint32_t seconds);

 protected:
  void Execute() override;
  void OnTerminate() override { session_.Stop(); }

 private:
  struct Request {
    bool write = false;
    BoardCommand command = BoardCommand::kModemReset;  // when not a write
    DeviceParameters params;                           // when a write
    std::string settings_path;                         // when a write
  };

  bool Ask(Request request);
  /// Takes the oldest waiting request; false when none waits.
  bool Take(Request* request);
  /// Drops the waiting requests and takes no more: the thread ends.
  void Close();
  bool OpenDevicePort();
  void CarryOut(const Request& request);

  DeviceToolsState& state_;
  std::mutex requests_mutex_;
  std::deque<Request> requests_;  // guarded by requests_mutex_
  bool closed_ = false;           // guarded by requests_mutex_
  // Waiting or being carried out; a request counts until it has been done.
  std::atomic<int32_t> outstanding_{0};
  std::atomic<int32_t> writes_outstanding_{0};
  BoardSession session_;
  // The periodic reads: only a record two reads in a row agree on is stored.
  ReadAgreement agreement_;
};

}  // namespace vyr::config
