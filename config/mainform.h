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
#include "config/service_control.h"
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

  /// Refills cb_vyr_com_port with the listed ports and selects the first.
  void GetComPortList();

  /// True when the background stop of the daemon succeeded.
  bool service_stopped_by_config() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate();
  void FormShow();
  void FormClose();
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
  std::unique_ptr<TServiceControlThread> service_control_thread_;
  std::unique_ptr<DeviceTools> device_tools_;
};

}  // namespace vyr
