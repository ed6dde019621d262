// What the configuration window does, without a toolkit: its creation (the
// test menu switch, the port and dial-up lists, the settings load), the page
// switch, the settings editor's handlers, the About box and the port list
// with ports that have gone. Each face (Qt, Win32) builds the controls from
// the Designer form, implements WindowView over them and calls the handler
// of each control's event here; it holds no logic of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/logic/device_tools.h"
#include "config/logic/service_restart.h"
#include "config/logic/settings_form.h"
#include "config/logic/window_view.h"
#include "platform/service_control.h"

namespace vyr::window {

/// What the window takes from its surroundings; tests give their own.
struct WindowServices {
  std::vector<std::string> arguments;  // the command line, the program's name first
  std::string settings_path;           // SettingsPath() for the real program
  /// The system's serial ports, in its order.
  std::function<std::vector<std::string>()> list_ports;
  /// The names of the connections the daemon can dial.
  std::function<std::vector<std::string>()> list_dialup_entries;
  /// The board's tools; none: auto-search and the test menu are disabled.
  DeviceToolsFactory device_tools;
  /// The start folder of the log file's save dialog.
  std::string log_folder;
  /// The daemon's service; null: the window leaves the daemon alone.
  std::shared_ptr<const ServiceControl> service;
};

/// The page panels, in the order of the entries of lb_pages.
inline constexpr const char* kPagePanels[] = {"pn_alg_params",      "pn_serv_addr",
                                              "pn_port_params",     "pn_log_params",
                                              "pn_program_control", "pn_other_params"};
/// The test menu's items with the board command each sends.
struct TestItem {
  const char* name;
  BoardCommand command;
};
inline constexpr TestItem kTestItems[] = {
    {"N_modem_reset", BoardCommand::kModemReset}, {"N_timer_init", BoardCommand::kTimerInit},
    {"N_timer_stop", BoardCommand::kTimerStop},   {"N_timer_reset", BoardCommand::kTimerReset},
    {"N_pc_reset", BoardCommand::kPcReset},
};

/// The text of an entry of cb_vyr_com_port for a port the system does not
/// list now.
std::string AbsentPortText(const std::string& port);

/// The About box's message for a program whose settings are at
/// `settings_path`.
Message AboutMessage(const std::string& settings_path);

class MainWindowLogic {
 public:
  MainWindowLogic(WindowView& view, WindowServices services);
  /// The board's tools end first: their threads may still post to the view.
  /// A background stop still running is asked to end and waited for.
  ~MainWindowLogic();
  MainWindowLogic(const MainWindowLogic&) = delete;
  MainWindowLogic& operator=(const MainWindowLogic&) = delete;

  WindowView& view() { return view_; }
  const WindowServices& services() const { return services_; }

  /// Fills the window made by the face (not shown yet): "/em" shows the test
  /// menu, the port and dial-up lists, the settings, the selected port, the
  /// board's tools.
  void FormCreate();
  /// The window is shown for the first time: the daemon, when it runs (or
  /// was left stopped by a window or tool that has gone), is stopped in the
  /// background; what the load found wrong with the settings is shown once,
  /// after the window has appeared.
  void FormShow();

  /// The close has the daemon to wait for: FormShow started its stop and
  /// RestartService has not run yet.
  bool RestartPending() const { return service_control_thread_ && !restart_done_; }
  /// The window's close (FormClose). When the daemon is to be waited for
  /// (RestartPending), the view is busy and says what is waited for
  /// (RestartPhaseText) while a thread of the logic runs RestartService; the
  /// window's thread goes on handling its events meanwhile. Once that is
  /// over, on the window's thread: the view's busy state ends, a restart
  /// that went wrong is shown when `tell_user`, and `done` is called with
  /// the restart's text (empty when all went as it should). With nothing to
  /// wait for, `done` is called with an empty text before FormClose
  /// returns. Once; a later call does nothing.
  void FormClose(bool tell_user, std::function<void(const std::string& text)> done);
  /// True from a FormClose that waits until its `done` has been called.
  bool Closing() const { return close_thread_ != nullptr; }
  /// Ends a close under way at once, for a window whose events are no
  /// longer handled: waits for its thread on the window's thread, then ends
  /// it as FormClose does, showing a restart that went wrong only when
  /// `tell_user` as well. Nothing when no close is under way.
  void FinishClose(bool tell_user);
  /// The close's wait without a window (FormClose runs it on a thread of
  /// its own): waits for the background stop and starts the daemon again
  /// when this window stopped it and it is still stopped (see
  /// RestartAfterClose; `phase` and `sleep` as there). Once; on any one
  /// thread while the window's thread waits for it. The text to tell the
  /// user, empty when all went as it should.
  std::string RestartService(const std::function<void(RestartPhase)>& phase,
                             const ServiceControl::SleepFn& sleep);
  /// True when the background stop of the daemon succeeded.
  bool service_stopped_by_config() const;
  /// Why the background stop failed, once it has ended; empty otherwise.
  std::string service_stop_error() const;
  /// What the settings load found wrong, one line each.
  const std::vector<std::string>& load_problems() const { return load_problems_; }

  // The handlers, named after control and event.
  void lb_pagesClick();
  void N2Click();
  void N4Click();
  void bt_saveClick();
  void cb_connection_need_dialChange();
  void bt_check_addr_addClick();
  void bt_check_addr_delClick();
  void bt_log_file_pathClick();
  void cb_vyr_com_portChange();
  void tm_other_params_updateTimer();
  void bt_oth_params_saveClick();
  void cb_oth_params_start_timer_after_pwr_on_enClick();
  void bt_autosearch_vyr_portClick();
  /// An item of the test menu "Функциональный контроль".
  void TestItemClick(BoardCommand command);

  /// Shows a message box owned by the window, through the view.
  void ShowMessage(const Message& message) { view_.ShowMessage(message); }

  /// Refills cb_vyr_com_port with the listed ports. The port chosen before
  /// stays chosen, as an entry marked absent when it is no longer listed;
  /// with none chosen before, the first is.
  void GetComPortList();
  /// The port that entry `index` of cb_vyr_com_port stands for; empty for
  /// no entry.
  std::string PortAt(int index) const;
  /// The ports of cb_vyr_com_port that the system lists, in its order.
  std::vector<std::string> ListedPorts() const;
  /// Chooses the listed entry of `port` in cb_vyr_com_port, as the user
  /// would; false when the list does not hold it.
  bool ChooseListedPort(const std::string& port);

  /// The port the device thread uses (the combo box's choice, or what
  /// auto-search found).
  const std::string& selected_port() const { return selected_port_; }
  void set_selected_port(const std::string& port) { selected_port_ = port; }

  /// True when the background stop has ended and failed (refused, say): the
  /// daemon still holds the board's port.
  bool service_stop_refused() const;

  /// The board's tools, or null.
  DeviceTools* device_tools() { return device_tools_.get(); }
  /// Stops the board's tools (their threads end, their ports close).
  void EndDeviceTools() { device_tools_.reset(); }

  /// The settings editor's controls as they are, and filled from `form`.
  SettingsForm ReadForm() const;
  void WriteForm(const SettingsForm& form);

 private:
  void GetDialUpEntries();
  /// The end of the close's wait, on the window's thread: the view's busy
  /// state ends, `text` is shown (when there is one to show) and the
  /// close's `done` is told.
  void EndClose(const std::string& text, bool tell_user);
  /// Chooses `port` in cb_vyr_com_port, adding an entry marked absent when
  /// the list does not hold it.
  void SelectPort(const std::string& port);

  WindowView& view_;
  WindowServices services_;
  // The port of each entry of cb_vyr_com_port and whether the system lists it.
  struct PortEntry {
    std::string port;
    bool listed = true;
  };
  std::vector<PortEntry> port_entries_;
  std::string selected_port_;
  std::vector<std::string> load_problems_;
  // The save dialog proposes the last chosen file.
  std::string log_file_choice_ = "vyr_log.txt";
  std::unique_ptr<TServiceControlThread> service_control_thread_;
  bool restart_done_ = false;
  // The close's wait, from FormClose until it has ended.
  class CloseThread;
  std::unique_ptr<CloseThread> close_thread_;
  bool close_begun_ = false;
  bool close_tell_user_ = true;
  std::function<void(const std::string&)> close_done_;
  std::unique_ptr<DeviceTools> device_tools_;
};

}  // namespace vyr::window
