// The configuration program's one window, the Qt face: six pages of settings
// and board tools, the save button, the menus and the About box. The layout
// lives in mainform.ui; what the window does is config/logic's
// MainWindowLogic, which this class drives: it reaches the controls by their
// object names and hands each control's event to its handler there. Beside
// that it stops the daemon while the window is open.
#pragma once

#include <QMainWindow>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/logic/main_window.h"
#include "config/logic/service_restart.h"
#include "config/message_box.h"

class QFileDialog;
class QProgressDialog;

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
  window::DeviceToolsFactory device_tools;
};

/// The environment of the real program: the system's ports, NetworkManager
/// and systemd on the system bus, real message boxes.
WindowEnv SystemWindowEnv(const QStringList& arguments);

class Tmainform : public QMainWindow, private window::WindowView {
  Q_OBJECT

 public:
  /// Creates the window and fills it (FormCreate); it is not shown yet.
  explicit Tmainform(WindowEnv env, QWidget* parent = nullptr);
  ~Tmainform() override;

  Ui::mainform& ui() { return *ui_; }
  window::MainWindowLogic& logic() { return logic_; }
  QTimer& tm_other_params_update() { return *tm_other_params_update_; }
  /// The log file's save dialog, made at its first use.
  QFileDialog& sd_log_file_path();

  /// The port the device thread uses (the combo box's choice, or what
  /// auto-search found).
  QString selected_port() const { return QString::fromStdString(logic_.selected_port()); }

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
  void FormShow();
  void FormClose(bool tell_user);
  void ConnectHandlers();
  static window::WindowServices ServicesOf(const WindowEnv& env);

  // The view: controls by object name.
  QObject* Named(std::string_view name) const;
  std::string Text(std::string_view name) const override;
  void SetText(std::string_view name, const std::string& text) override;
  bool Checked(std::string_view name) const override;
  void SetChecked(std::string_view name, bool checked) override;
  void SetEnabled(std::string_view name, bool enabled) override;
  void SetVisible(std::string_view name, bool visible) override;
  bool Visible(std::string_view name) const override;
  std::vector<std::string> Items(std::string_view name) const override;
  void SetItems(std::string_view name, const std::vector<std::string>& items) override;
  void AddItem(std::string_view name, const std::string& item) override;
  void RemoveItem(std::string_view name, int index) override;
  int CurrentIndex(std::string_view name) const override;
  void SetCurrentIndex(std::string_view name, int index) override;
  void ShowMessage(const window::Message& message) override;
  bool RunSaveDialog(const window::SaveDialog& dialog, std::string* chosen) override;
  void ProcessEvents() override;
  void ShowBusy(const std::string& text) override;
  void EndBusy() override;
  void Post(std::function<void()> call) override;
  void Close() override;

  WindowEnv env_;
  std::unique_ptr<Ui::mainform> ui_;
  QTimer* tm_other_params_update_ = nullptr;
  QFileDialog* sd_log_file_path_ = nullptr;
  // The box of a wait (ShowBusy), while there is one.
  QProgressDialog* busy_ = nullptr;
  bool shown_once_ = false;
  bool closed_ = false;
  // The close was asked for by a stop signal: nobody is there to read a box.
  bool closing_on_signal_ = false;
  window::MainWindowLogic logic_;
};

}  // namespace vyr
