/*
 * Wraps a Windows event that one thread sets to wake others; if it could not be created, signals
 * do nothing and waits time out.
 */
#include "platform/wake_event.h"

#include <windows.h>

namespace vyr {

// Manual reset: the event stays set for every waiter until Clear().
WakeEvent::WakeEvent() : handle_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

WakeEvent::~WakeEvent() {
  if (valid()) ::CloseHandle(handle_);
}

void WakeEvent::Signal() const {
  if (valid()) ::SetEvent(handle_);
}

void WakeEvent::Clear() const {
  if (valid()) ::ResetEvent(handle_);
}

bool WakeEvent::Signalled() const { return Wait(0); }

bool WakeEvent::Wait(int32_t timeout_ms) const {
  if (!valid()) {
    // Sleeps the time out, so that a caller's loop does not spin; a negative timeout returns at
    // once.
    if (timeout_ms > 0) ::Sleep(static_cast<DWORD>(timeout_ms));
    return false;
  }
  const DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  return ::WaitForSingleObject(handle_, wait) == WAIT_OBJECT_0;
}

}  // namespace vyr
