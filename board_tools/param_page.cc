/*
 * Decides what the parameter page shows and carries out its write, working on the DeviceToolsState
 * shared with the device thread. PageChosen resets that state and sets the fill marker; TickPage
 * then reports the connection's progress until an agreed record arrives, hands it out once and
 * clears the marker. After that, ticks only enable the write button while no request is pending.
 * WriteParams stores a life period in the settings file first and only then asks the thread to
 * write the board.
 */
#include "board_tools/param_page.h"

#include "board_tools/param_write.h"
#include "settings/settings.h"

namespace vyr::config {

std::string ConnectingStatus(const std::string& port) {
  return "Соединение со сторожевым таймером через порт " + port;
}

std::string UnsupportedStatus(const std::string& port) {
  return "Сторожевой таймер на порту " + port + " не поддерживается конфигуратором";
}

std::string DisagreeingStatus(const std::string& port) {
  return "Ответы сторожевого таймера на порту " + port + " не совпадают";
}

std::string OpenFailedStatus(const std::string& port, PortOpenError why, bool held_by_service) {
  switch (why) {
    case PortOpenError::kMissing:
      return "Порт " + port + " не найден в системе";
    case PortOpenError::kBusy:
      return held_by_service
                 ? "Порт " + port + " занят службой vyr_lumo_service: её не удалось остановить"
                 : "Порт " + port + " занят другой программой";
    case PortOpenError::kDenied:
      return "Нет прав на открытие порта " + port;
    // Neither value names a cause to show, so both fall to the general sentence below.
    case PortOpenError::kNone:
    case PortOpenError::kOther:
      break;
  }
  return "Порт " + port + " не удалось открыть";
}

std::string NotSentMessage(const std::string& port) {
  return "Параметры не отправлены: сторожевой таймер на порту " + port + " не подключён";
}

void PageChosen(DeviceToolsState& state) {
  state.device_support.store(kNoDeviceYet);
  state.open_error.store(PortOpenError::kNone);
  state.ClearParamsReady();
  state.reads_disagree.store(false);
  // Set last, with release order: a tick whose acquire load sees the marker also sees the resets
  // above.
  state.fill_pending.store(true, std::memory_order_release);
}

PageTick TickPage(DeviceToolsState& state, const TVYRControlThread* thread, bool held_by_service) {
  PageTick tick;
  // Without a thread the empty tick changes nothing on the page, not even the status line.
  if (thread == nullptr) return tick;
  const int32_t support = state.device_support.load();
  if (thread->device_connected.load() && support == kSupportedDevice) {
    tick.enable_tests = true;
    if (state.fill_pending.load(std::memory_order_acquire)) {
      DeviceParameters params;
      if (state.TakeParams(&params)) {
        // An empty string clears the status line, whereas nullopt would leave the connecting text
        // standing.
        tick.status = std::string();
        tick.enable_edits = true;
        tick.fill = TextsOf(params);
        // With the marker cleared, later ticks skip this branch and don't overwrite what the user
        // is typing.
        state.fill_pending.store(false, std::memory_order_release);
        state.ClearParamsReady();
      } else {
        // Nothing the board said can be shown yet: nothing can be written.
        tick.disable_save = true;
        if (state.reads_disagree.load()) tick.status = DisagreeingStatus(state.SelectedPort());
        return tick;
      }
    }
    // Also reached in the tick that fills the page, so the edits and the write button can come
    // alive together.
    tick.enable_save = !thread->RequestPending();
    return tick;
  }
  if (support == kNoDeviceYet) {
    // An open failure replaces the connecting text for as long as no board has been identified.
    const PortOpenError why = state.open_error.load();
    tick.status = why == PortOpenError::kNone
                      ? ConnectingStatus(state.SelectedPort())
                      : OpenFailedStatus(state.SelectedPort(), why, held_by_service);
  } else if (support == kUnsupportedDevice) {
    tick.status = UnsupportedStatus(state.SelectedPort());
  }
  return tick;
}

bool StoreLifeBeaconPeriod(int32_t watchdog_period_s, const std::string& settings_path,
                           std::string* error) {
  return WriteSetting(settings_path, &TParamRec::life_beakon_period_ms,
                      LifeBeaconPeriodMs(watchdog_period_s), error);
}

bool WriteParams(const DeviceToolsState& state, const DeviceParameters& params,
                 const std::string& settings_path, TVYRControlThread* thread, std::string* error) {
  // The board's period as last read: the page was filled from a read.
  DeviceParameters held;
  // 0 stands for a period not known, which leaves it out of the minimum. With 60 s held and 180 s
  // new, the file gets at most 20000 ms, which suits both.
  const int32_t held_period_s = state.LastParams(&held) ? held.watchdog_period_s : 0;
  int32_t stored_ms = 0;
  if (!StoreLifePeriodBeforeWrite(held_period_s, params.watchdog_period_s, settings_path,
                                  &stored_ms, error)) {
    return false;
  }
  // A thread that takes no request (the board not connected yet, or the
  // thread stopping) writes nothing: that is no success to report.
  if (thread != nullptr && !thread->RequestWrite(params, settings_path)) {
    // The file keeps the value stored above even when the request is refused; it is no longer than
    // the new period allows.
    if (error != nullptr) *error = NotSentMessage(state.SelectedPort());
    return false;
  }
  return true;
}

}  // namespace vyr::config
