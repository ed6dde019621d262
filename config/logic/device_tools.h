// The window's seam for the board's tools: the page "Временные параметры", the
// port page's auto-search and the test menu. The window owns the controls and
// the page switch; the tools own the device thread, the auto-search thread and
// what the page's controls do with the board.
#pragma once

#include <functional>
#include <memory>

#include "device_link/board_session.h"

namespace vyr::window {

class MainWindowLogic;

class DeviceTools {
 public:
  /// The test menu's items: the board's commands.
  using TestCommand = BoardCommand;

  virtual ~DeviceTools() = default;

  /// Page 5 was chosen. The window has shown the panel, disabled its controls
  /// (all but the status line) and started the page's timer; the tools clear
  /// the last reading, mark the page for filling and start the device thread
  /// unless one runs.
  virtual void PageEntered() = 0;

  /// Another page (or none) was chosen and the timer is stopped: stop the
  /// device thread, if one runs, and return once it has ended and closed its
  /// port. `pump` processes the window's pending events; calling it while
  /// waiting keeps the window painted, and may re-enter the page switch.
  virtual void PageLeft(const std::function<void()>& pump) = 0;

  /// A tick of tm_other_params_update (500 ms, only while page 5 is shown).
  virtual void ParamsTimerTick() = 0;
  /// bt_oth_params_save was clicked.
  virtual void WriteParamsClicked() = 0;
  /// cb_oth_params_start_timer_after_pwr_on_en was clicked.
  virtual void AutoStartClicked() = 0;
  /// An item of the test menu "Функциональный контроль" was chosen.
  virtual void TestCommandChosen(TestCommand command) = 0;
  /// bt_autosearch_vyr_port was clicked.
  virtual void AutoSearchClicked() = 0;
};

/// Makes the tools for a window at the end of its creation; the window owns
/// them and destroys them before its controls.
using DeviceToolsFactory = std::function<std::unique_ptr<DeviceTools>(MainWindowLogic& window)>;

}  // namespace vyr::window
