/*
 * Decides what the parameter page shows and passes its values on, without touching any control.
 * PageChosen asks for a fill, TickPage answers each timer tick with the changes to make, and
 * WriteParams saves the beacon period and hands the values to the device thread. The fill_pending
 * flag links them: it stays set until one reading has been taken, after which later readings do
 * not overwrite the user's edits.
 */
#include "config/device_tools/param_page.h"

#include "platform/settings_store.h"

namespace vyr::config {

std::string ConnectingStatus(const std::string& port) {
  return "Соединение со сторожевым таймером через порт " + port;
}

std::string UnsupportedStatus(const std::string& port) {
  return "Сторожевой таймер на порту " + port + " не поддерживается конфигуратором";
}

void PageChosen(DeviceToolsState& state) {
  // The old reading goes first, so the fill asked for next cannot be served from it.
  state.ClearParamsReady();
  state.fill_pending.store(true, std::memory_order_release);
}

PageTick TickPage(DeviceToolsState& state, const TVYRControlThread* thread) {
  PageTick tick;
  if (thread == nullptr) return tick;
  const int32_t support = state.device_support.load();
  if (thread->device_connected.load() && support == kSupportedDevice) {
    tick.enable_save = thread->pending_command.load(std::memory_order_acquire) == kNoCommand;
    if (state.fill_pending.load(std::memory_order_acquire)) {
      // An empty text clears the status line, whereas an unset status leaves it as it was.
      tick.status = std::string();
      tick.enable_edits = true;
      tick.enable_save = true;
      DeviceParameters params;
      // With no reading yet, fill_pending stays set and the next tick tries again.
      if (state.TakeParams(&params)) {
        tick.fill = TextsOf(params);
        state.fill_pending.store(false, std::memory_order_release);
        state.ClearParamsReady();
      }
    }
    return tick;
  }
  if (support == kNoDeviceYet) {
    tick.status = ConnectingStatus(state.SelectedPort());
  } else if (support == kUnsupportedDevice) {
    tick.status = UnsupportedStatus(state.SelectedPort());
  }
  return tick;
}

bool WriteParams(const DeviceParameters& params, const std::string& settings_path,
                 TVYRControlThread* thread, std::string* error) {
  // The settings come first: if they cannot be written, the board is not sent the new values
  // either.
  SettingsStore store;
  if (!store.OpenOrCreate(settings_path, error) ||
      !store.WriteInteger("life_beakon_period_ms", LifeBeaconPeriodMs(params.watchdog_period_s),
                          error)) {
    return false;
  }
  // A write still in progress reads params_to_write: it is left alone (the
  // page's button is disabled meanwhile anyway).
  if (thread != nullptr && !thread->Terminated() &&
      thread->pending_command.load(std::memory_order_acquire) != kWriteParams) {
    thread->params_to_write = params;
    thread->Request(kWriteParams);
  }
  return true;
}

}  // namespace vyr::config
