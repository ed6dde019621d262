// The logic of the page of the board's timing parameters, without widgets:
// what the page's timer shows at each tick, what choosing the page resets,
// and the write button's order of work (settings file first, then the
// request to the device thread).
#pragma once

#include <optional>
#include <string>

#include "board_tools/control_thread.h"
#include "board_tools/device_state.h"
#include "board_tools/param_checks.h"

namespace vyr::config {

/// What one tick asks of the page.
struct PageTick {
  /// Enable the write button (a supported board is connected, the page
  /// shows its values, no request pending).
  bool enable_save = false;
  /// Disable the write button: the page waits for the board's values and
  /// its answers disagree.
  bool disable_save = false;
  /// Enable the three edits with their labels, both check boxes and the
  /// button; the delay edit follows its check box.
  bool enable_edits = false;
  /// The status line's new text, or nullopt to leave it.
  std::optional<std::string> status;
  /// The board's values to show, once after the page was chosen.
  std::optional<ParamTexts> fill;
  /// The test menu's items may act: a supported board is connected.
  bool enable_tests = false;
};

/// The status while connecting: "Соединение со сторожевым таймером через
/// порт " + port.
std::string ConnectingStatus(const std::string& port);
/// The status for a board of a version this program does not support.
std::string UnsupportedStatus(const std::string& port);
/// The status while the board's parameter reads give different records.
std::string DisagreeingStatus(const std::string& port);
/// The status for a port that could not be opened, saying why; `held_by_service`
/// tells that the daemon still runs because its stop was refused.
std::string OpenFailedStatus(const std::string& port, PortOpenError why, bool held_by_service);

/// The write's refusal when the device thread takes no request: "Параметры
/// не отправлены: сторожевой таймер на порту " + port + " не подключён".
std::string NotSentMessage(const std::string& port);

/// A new connection begins when the page is chosen: clears what the last
/// board said (its support and read) and the last open failure, and sets the
/// fill marker, so that the next read fills the page.
void PageChosen(DeviceToolsState& state);

/// One tick of the page's 500 ms timer with the running device thread (or
/// none). Clears the fill marker and the read when it hands out a fill. The
/// page is filled, and the write enabled, only from a record that two reads
/// in a row agreed on; until then the write stays disabled, and while the
/// reads disagree the status says so.
/// `held_by_service`: the daemon's stop was refused, so it holds its port.
PageTick TickPage(DeviceToolsState& state, const TVYRControlThread* thread,
                  bool held_by_service = false);

/// Stores the daemon's life message period for `watchdog_period_s` (see
/// LifeBeaconPeriodMs) in the settings file at `settings_path`, created if
/// missing. False with the reason in *error.
bool StoreLifeBeaconPeriod(int32_t watchdog_period_s, const std::string& settings_path,
                           std::string* error);

/// The write button after the checks passed: stores a life message period
/// safe for the board's period and the new one (StoreLifePeriodBeforeWrite),
/// then, with a thread, asks it to write `params`; the thread stores the new period's life period
/// once the board holds it. False with the reason in *error when the file could not be written
/// (then nothing is sent), or when the thread refused the request (NotSentMessage: the board is not
/// connected, or the thread is stopping).
bool WriteParams(const DeviceToolsState& state, const DeviceParameters& params,
                 const std::string& settings_path, TVYRControlThread* thread, std::string* error);

}  // namespace vyr::config
