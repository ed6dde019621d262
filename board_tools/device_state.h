// What the configuration program's device thread shares with the window for
// the whole run: the board's support state, the last parameter read, the
// page's fill marker and the port the device thread uses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "device_link/com_port.h"
#include "device_link/protocol.h"

namespace vyr::config {

/// device_support values.
inline constexpr int32_t kNoDeviceYet = 0;
inline constexpr int32_t kUnsupportedDevice = 1;
inline constexpr int32_t kSupportedDevice = 2;

/// The device tools' program-wide state. One instance lives as long as the
/// window; the device threads refer to it.
class DeviceToolsState {
 public:
  DeviceToolsState() = default;
  DeviceToolsState(const DeviceToolsState&) = delete;
  DeviceToolsState& operator=(const DeviceToolsState&) = delete;

  /// 0: no board identified on the current connection yet; 1: a board whose
  /// version this program does not support; 2: a supported board. Set back
  /// to 0 when a new connection begins (the page is chosen), so that what a
  /// board said is never shown for another port or another board.
  std::atomic<int32_t> device_support{kNoDeviceYet};

  /// Why the device thread's last open of the port failed; kNone once it
  /// opened (and when a new connection begins).
  std::atomic<PortOpenError> open_error{PortOpenError::kNone};

  /// The board's last two parameter reads gave different records (a noisy
  /// line): no read is believed until two in a row agree again.
  std::atomic<bool> reads_disagree{false};

  /// The page's one-time fill marker: set when the page opens, cleared once
  /// the page shows a read, and by the device thread after a write.
  std::atomic<bool> fill_pending{false};

  /// Device thread: stores a read (one that two reads in a row agreed on)
  /// and marks it ready.
  void StoreParams(const DeviceParameters& params);
  /// Copies the last read into *out when one is ready; false otherwise.
  /// Leaves it ready (the page clears it once it has filled).
  bool TakeParams(DeviceParameters* out) const;
  /// Marks the last read as shown (or stale).
  void ClearParamsReady();
  bool params_ready() const;
  /// The last read, shown or not; false when none came in this run.
  bool LastParams(DeviceParameters* out) const;

  /// The identification reply of the last identified board (as received).
  void SetIdentity(const std::string& reply);
  std::string Identity() const;

  /// The port name the device thread opens (such as COM3).
  void SetSelectedPort(const std::string& name);
  std::string SelectedPort() const;

  /// Wakes every WaitUntil: called by the device thread whenever it has
  /// connected, stored a read or finished a request.
  void Notify();
  /// Blocks until `condition` holds (tested at each Notify) or `timeout`
  /// passes; returns the condition's last value. For callers outside the
  /// window (tests, benchmarks), which has its own timer.
  bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

 private:
  mutable std::mutex params_lock_;
  DeviceParameters device_params_;
  bool params_ready_ = false;
  bool params_read_ = false;
  std::string identity_;
  std::string selected_port_;

  std::mutex event_mutex_;
  std::condition_variable event_cv_;
};

}  // namespace vyr::config
