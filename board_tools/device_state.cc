/*
 * Keeps board data under params_lock_, handed out as copies, and wakes waiters through a separate
 * event_mutex_. StoreParams does both; the other setters wake nobody, so a waiter may not see
 * their change until the next Notify or the timeout.
 */
#include "board_tools/device_state.h"

namespace vyr::config {

void DeviceToolsState::StoreParams(const DeviceParameters& params) {
  {
    // Released before Notify: a WaitUntil condition may take this lock while event_mutex_ is held,
    // so the opposite nesting could deadlock.
    std::lock_guard lock(params_lock_);
    device_params_ = params;
    params_ready_ = true;
    // Never reset, so LastParams still succeeds after ClearParamsReady.
    params_read_ = true;
  }
  Notify();
}

bool DeviceToolsState::TakeParams(DeviceParameters* out) const {
  std::lock_guard lock(params_lock_);
  if (!params_ready_) return false;
  *out = device_params_;
  return true;
}

bool DeviceToolsState::LastParams(DeviceParameters* out) const {
  std::lock_guard lock(params_lock_);
  if (!params_read_) return false;
  *out = device_params_;
  return true;
}

void DeviceToolsState::ClearParamsReady() {
  std::lock_guard lock(params_lock_);
  params_ready_ = false;
}

bool DeviceToolsState::params_ready() const {
  std::lock_guard lock(params_lock_);
  return params_ready_;
}

void DeviceToolsState::SetIdentity(const std::string& reply) {
  std::lock_guard lock(params_lock_);
  identity_ = reply;
}

std::string DeviceToolsState::Identity() const {
  std::lock_guard lock(params_lock_);
  return identity_;
}

void DeviceToolsState::SetSelectedPort(const std::string& name) {
  std::lock_guard lock(params_lock_);
  selected_port_ = name;
}

std::string DeviceToolsState::SelectedPort() const {
  std::lock_guard lock(params_lock_);
  return selected_port_;
}

void DeviceToolsState::Notify() {
  // Taking the mutex orders the change before a waiter's next test of it.
  std::lock_guard lock(event_mutex_);
  event_cv_.notify_all();
}

bool DeviceToolsState::WaitUntil(const std::function<bool()>& condition,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(event_mutex_);
  // The condition runs with event_mutex_ held, so it must not call Notify, which locks the same
  // mutex.
  return event_cv_.wait_for(lock, timeout, condition);
}

}  // namespace vyr::config
