// The configuration program's one window: six pages of settings and board
// tools, the save button, the menus and the About box. The layout lives in
// mainform.ui; this class fills it, saves it and stops the daemon while the
// window is open.
#pragma once

#include <QMainWindow>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/device_tools.h"
#include "config/service_restart.h"
#include "config/settings_form.h"

class QFileDialog;

namespace Ui {
class mainform;
}

namespace vyr {

/// What the window takes from its surroundings; tests give their own.
struct WindowEnv {
  QStringList arguments;  // the command line, the program's name first
  QString settings_path;  // the settings file
  std::function<std::vector<std::string>()> list_ports;
  std::function<QStringList()> list_dialup_entries;
  /// The daemon's unit; null: the window leaves the daemon alone.
  std::shared_ptr<const ServiceControl> service;
  /// The message box seam; called with the window as owner.
  std::function<void(QWidget* owner, const Message&)> show_message;
  /// The board's tools; none: auto-search and the test menu are disabled.
  DeviceToolsFactory device_tools;
};

/// The environment of the real program: the system's ports, NetworkManager
/// and systemd on the system bus, real message boxes.
WindowEnv SystemWindowEnv(const QStringList& arguments);

class Tmainform : public QMainWindow {
  Q_OBJECT

 public:
  /// Creates the window and fills it (FormCreate); it is not shown yet.
  explicit Tmainform(WindowEnv env, QWidget* parent = nullptr);
  ~Tmainform() override;

  Ui::mainform& ui() { return *ui_; }
  QTimer& tm_other_params_update() { return *tm_other_params_update_; }
  /// The log file's save dialog, made at its first use.
  QFileDialog& sd_log_file_path();

  /// The port the device thread uses (the combo box's choice, or what
  /// auto-search found).
  const QString& selected_port() const { return selected_port_; }
  void set_selected_port(const QString& port) { selected_port_ = port; }

  /// Shows a message box owned by this window, through the seam.
  void ShowMessage(const Message& message);

  /// Refills cb_vyr_com_port with the listed ports. The port chosen before
  /// stays chosen, as an entry marked absent when it is no longer listed;
  /// with none chosen before, the first is.
  void GetComPortList();

  /// The port that entry `index` of cb_vyr_com_port stands for (an absent
  /// port's entry has more text than its name); empty for no entry.
  QString PortAt(int index) const;
  /// The ports of cb_vyr_com_port that the system lists, in its order.
  QStringList ListedPorts() const;

  /// True when the background stop of the daemon succeeded.
  bool service_stopped_by_config() const;
  /// True when the background stop has ended and failed (refused, say): the
  /// daemon still holds the board's port.
  bool service_stop_refused() const;

  /// A signal to end came (logout, a closed terminal, a killed pkexec): the
  /// window closes the normal way, the daemon started again if it stopped
  /// it, and the program's event loops end. Nothing when a close is under
  /// way already: that one ends the program.
  void EndOnStopSignal();

  /// The program ends without the window having been closed (the display's
  /// connection was lost, or the event loop was quit): the board's threads
  /// are stopped and the daemon started again if this window stopped it,
  /// with nothing shown; what went wrong goes to standard error. Nothing
  /// once the window has closed.
  void EndWithoutEventLoop();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate();
  void FormShow();
  void FormClose(bool tell_user);
  void lb_pagesClick();
  void N2Click();
  void N4Click();
  void bt_saveClick();
  void cb_connection_need_dialChange();
  void bt_check_addr_addClick();
  void bt_check_addr_delClick();
  void bt_log_file_pathClick();
  void cb_vyr_com_portChange();

  void GetDialUpEntries();
  /// Chooses `port` in cb_vyr_com_port, adding an entry marked absent when
  /// the list does not hold it.
  void SelectPort(const QString& port);
  SettingsForm ReadForm() const;
  void WriteForm(const SettingsForm& form);
  void ConnectHandlers();

  WindowEnv env_;
  std::unique_ptr<Ui::mainform> ui_;
  QTimer* tm_other_params_update_ = nullptr;
  QFileDialog* sd_log_file_path_ = nullptr;
  QString selected_port_;
  QStringList load_problems_;
  bool shown_once_ = false;
  bool closed_ = false;
  // The close was asked for by a stop signal: nobody is there to read a box.
  bool closing_on_signal_ = false;
  std::unique_ptr<TServiceControlThread> service_control_thread_;
  std::unique_ptr<DeviceTools> device_tools_;
};

}  // namespace vyr
