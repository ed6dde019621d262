/*
 * Connects the window's controls to two background threads: one that works with the board while
 * the parameter page is shown, and one that searches the ports. PageEntered starts the first and
 * PageLeft stops it, and between them ParamsTimerTick copies what TickPage decided into the
 * controls. The window's events may be processed while PageLeft waits, so both page methods can
 * run nested inside it and agree through start_after_stop_. Search reports come from the other
 * thread and are queued to this object's thread before a control is touched.
 */
#include "config/device_tools/window_tools.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>

#include "config/device_tools/param_checks.h"
#include "config/device_tools/param_page.h"
#include "config/mainform.h"

namespace vyr::config {
namespace {

// The page's controls that the timer enables once a supported board is read.
const char* const kEditingControls[] = {"ed_oth_params_vyr_period",
                                        "lb_oth_params_vyr_period",
                                        "lb_oth_params_vyr_period_units",
                                        "ed_oth_params_modem_reset_width",
                                        "lb_oth_params_modem_reset_width",
                                        "lb_oth_params_modem_reset_width_units",
                                        "ed_oth_params_pc_reset_width",
                                        "lb_oth_params_pc_reset_width",
                                        "lb_oth_params_pc_reset_width_units",
                                        "cb_oth_params_modem_reset_with_pc_en",
                                        "cb_oth_params_start_timer_after_pwr_on_en",
                                        "bt_oth_params_save"};

// The test menu's items: they act only while a supported board is connected.
const char* const kTestItems[] = {"N_modem_reset", "N_timer_init", "N_timer_stop", "N_timer_reset",
                                  "N_pc_reset"};

// Kept apart from kEditingControls because these follow the auto-start check box, not the
// connection alone.
const char* const kDelayControls[] = {"lb_oth_params_start_timer_after_pwr_on_label",
                                      "ed_oth_params_start_timer_after_pwr_on",
                                      "lb_oth_params_start_timer_after_pwr_on_units_label"};

// The stop wait's turns that keep the window painted.
constexpr int kPumpedTurns = 11;

}  // namespace

WindowDeviceTools::WindowDeviceTools(Tmainform& window, QString settings_path)
    : window_(window), settings_path_(std::move(settings_path)) {
  // No board is connected yet; ParamsTimerTick turns the items on later.
  EnableTestItems(false);
}

void WindowDeviceTools::EnableTestItems(bool enable) {
  for (const char* name : kTestItems) Control<QAction>(name)->setEnabled(enable);
}

// Both threads refer to this object or its state_, so each must have ended before the members are
// destroyed.
WindowDeviceTools::~WindowDeviceTools() {
  StopSearch();
  if (control_thread_) {
    control_thread_->Terminate();
    while (!control_thread_->WaitFor(1000)) {
    }
    control_thread_.reset();
  }
}

// Both the object name and the widget class W must match a child of the window: callers use the
// result without a null test.
template <typename W>
W* WindowDeviceTools::Control(const char* name) const {
  return window_.findChild<W*>(QString::fromLatin1(name));
}

void WindowDeviceTools::StartControlThread() {
  // Set before the thread starts, since its first attempt to open a port reads this name.
  state_.SetSelectedPort(window_.selected_port().toStdString());
  auto thread = std::make_unique<TVYRControlThread>(state_);
  // A thread that does not start is freed here and control_thread_ stays null, so the next
  // PageEntered tries again.
  if (thread->Start()) control_thread_ = std::move(thread);
}

void WindowDeviceTools::PageEntered() {
  PageChosen(state_);
  // The values on the page came from the board on another port: they go.
  if (window_.selected_port() != filled_port_) {
    for (const char* name :
         {"ed_oth_params_vyr_period", "ed_oth_params_modem_reset_width",
          "ed_oth_params_pc_reset_width", "ed_oth_params_start_timer_after_pwr_on"}) {
      Control<QLineEdit>(name)->clear();
    }
    for (const char* name :
         {"cb_oth_params_modem_reset_with_pc_en", "cb_oth_params_start_timer_after_pwr_on_en"}) {
      Control<QCheckBox>(name)->setChecked(false);
    }
    filled_port_.clear();
  }
  if (!control_thread_) {
    StartControlThread();
  } else if (control_thread_->Terminated()) {
    // Chosen again from inside the stop wait of PageLeft: that wait starts
    // a new thread once the old one has ended.
    start_after_stop_ = true;
  }
}

void WindowDeviceTools::PageLeft(const std::function<void()>& pump) {
  // Cleared before the early return below, so the last page choice wins: entering and then leaving
  // again inside pump cancels the restart.
  start_after_stop_ = false;
  EnableTestItems(false);
  TVYRControlThread* const thread = control_thread_.get();
  // A thread already told to stop is being waited for by an outer PageLeft, which finishes the job
  // once pump returns.
  if (thread == nullptr || thread->Terminated()) return;
  thread->Terminate();
  bool ended = false;
  // Each turn lets the window handle its events first, then gives the thread up to 100 ms to end.
  for (int turn = 0; turn < kPumpedTurns && !ended; ++turn) {
    if (pump) pump();
    // A page click handled inside pump may have finished this stop already.
    if (control_thread_.get() != thread) return;
    QThread::msleep(50);
    ended = thread->WaitFor(50);
  }
  // Past the pumped turns the wait goes on without painting: the thread
  // ends within its transaction attempt plus its receive thread's stop.
  while (!ended) ended = thread->WaitFor(1000);
  control_thread_.reset();
  // Set by a PageEntered that ran inside pump. The old thread has closed the port by now, so the
  // new one can open it.
  if (start_after_stop_) {
    start_after_stop_ = false;
    StartControlThread();
  }
}

void WindowDeviceTools::ParamsTimerTick() {
  // Refreshed on every tick, so a thread that is still connecting uses a newly chosen port at its
  // next attempt.
  state_.SetSelectedPort(window_.selected_port().toStdString());
  const PageTick tick = TickPage(state_, control_thread_.get(), window_.service_stop_refused());
  EnableTestItems(tick.enable_tests);
  // The tick just ever enables the button; WriteParamsClicked is what disables it, so a false
  // value leaves it as it is.
  if (tick.enable_save) Control<QPushButton>("bt_oth_params_save")->setEnabled(true);
  if (tick.status)
    Control<QLabel>("lb_oth_params_stat")->setText(QString::fromStdString(*tick.status));
  if (tick.enable_edits) {
    for (const char* name : kEditingControls) Control<QWidget>(name)->setEnabled(true);
  }
  if (tick.fill) {
    // Remembers which port the shown values belong to; PageEntered clears them when another port
    // is selected.
    filled_port_ = window_.selected_port();
    const ParamTexts& t = *tick.fill;
    Control<QLineEdit>("ed_oth_params_vyr_period")->setText(QString::fromStdString(t.period_s));
    Control<QLineEdit>("ed_oth_params_modem_reset_width")
        ->setText(QString::fromStdString(t.modem_width_s));
    Control<QLineEdit>("ed_oth_params_pc_reset_width")
        ->setText(QString::fromStdString(t.pc_width_ms));
    Control<QCheckBox>("cb_oth_params_modem_reset_with_pc_en")->setChecked(t.modem_reset_with_pc);
    Control<QCheckBox>("cb_oth_params_start_timer_after_pwr_on_en")->setChecked(t.auto_start);
    Control<QLineEdit>("ed_oth_params_start_timer_after_pwr_on")
        ->setText(QString::fromStdString(t.start_delay_s));
  }
  // Comes after the fill, so the delay controls follow the check box as just read from the board.
  if (tick.enable_edits) ApplyAutoStartRule();
}

// Used after a tick's changes and after a click on the box, so both ways of changing it give the
// same state of the delay controls.
void WindowDeviceTools::ApplyAutoStartRule() {
  const bool on = Control<QCheckBox>("cb_oth_params_start_timer_after_pwr_on_en")->isChecked();
  for (const char* name : kDelayControls) Control<QWidget>(name)->setEnabled(on);
}

void WindowDeviceTools::AutoStartClicked() { ApplyAutoStartRule(); }

void WindowDeviceTools::WriteParamsClicked() {
  ParamInput input;
  input.period_s = Control<QLineEdit>("ed_oth_params_vyr_period")->text().toStdString();
  input.modem_width_s = Control<QLineEdit>("ed_oth_params_modem_reset_width")->text().toStdString();
  input.pc_width_ms = Control<QLineEdit>("ed_oth_params_pc_reset_width")->text().toStdString();
  input.modem_reset_with_pc =
      Control<QCheckBox>("cb_oth_params_modem_reset_with_pc_en")->isChecked();
  input.auto_start = Control<QCheckBox>("cb_oth_params_start_timer_after_pwr_on_en")->isChecked();
  input.start_delay_s =
      Control<QLineEdit>("ed_oth_params_start_timer_after_pwr_on")->text().toStdString();
  // The texts are checked as a whole before anything is stored or sent; a failed check shows its
  // message and leaves the page as typed.
  const ParamCheck check = CheckParamInput(input);
  if (!check.ok()) {
    window_.ShowMessage({Message::Icon::kError, QStringLiteral("Error"),
                         QString::fromStdString(WindowMessageOf(check))});
    return;
  }
  std::string error;
  if (!WriteParams(state_, check.params, settings_path_.toStdString(), control_thread_.get(),
                   &error)) {
    window_.ShowMessage(
        {Message::Icon::kError, QStringLiteral("Error"), QString::fromStdString(error)});
    return;
  }
  // The timer enables it again once the thread has written.
  if (control_thread_) Control<QPushButton>("bt_oth_params_save")->setEnabled(false);
}

void WindowDeviceTools::TestCommandChosen(TestCommand command) {
  if (control_thread_) control_thread_->RequestCommand(command);
}

// Blocks until the search thread has ended. The reports are queued and do not wait for this
// thread, so the two cannot lock each other up.
void WindowDeviceTools::StopSearch() {
  if (!search_thread_) return;
  search_thread_->Terminate();
  while (!search_thread_->WaitFor(1000)) {
  }
  search_thread_.reset();
}

void WindowDeviceTools::AutoSearchClicked() {
  // The previous search must let go of its port first, or the new one could find that port busy.
  StopSearch();
  window_.GetComPortList();
  std::vector<std::string> ports;
  for (const QString& port : window_.ListedPorts()) ports.push_back(port.toStdString());
  PortSearchSink& sink = *this;
  auto search = std::make_unique<TPortSearchThread>(std::move(ports), sink);
  // Stored once running; a search that fails to start is freed and search_thread_ stays null.
  if (search->Start()) search_thread_ = std::move(search);
}

// Called on the search thread. The text is captured by value because the label is set later, when
// this object's thread handles the queued call.
void WindowDeviceTools::ShowSearchStatus(const QString& text) {
  QMetaObject::invokeMethod(
      this,
      [this, text] {
        auto* label = Control<QLabel>("lb_port_aoutofind_stat");
        label->setText(text);
        label->setVisible(true);
      },
      Qt::QueuedConnection);
}

// An empty text wipes the result of the previous search from the label.
void WindowDeviceTools::SearchStarted() { ShowSearchStatus(QString()); }

void WindowDeviceTools::TryingPort(const std::string& port) {
  ShowSearchStatus(QStringLiteral("Тест порта: ") + QString::fromStdString(port));
}

void WindowDeviceTools::DeviceFound(const std::string& port, const std::string& reply) {
  const QString name = QString::fromStdString(port);
  // One character per byte of the reply.
  ShowSearchStatus(name + QStringLiteral(": Найдено устройство ") +
                   QString::fromLatin1(reply.data(), static_cast<qsizetype>(reply.size())));
  // Queued after the status text, so the label changes first and the port selection follows.
  QMetaObject::invokeMethod(
      this,
      [this, name] {
        auto* box = Control<QComboBox>("cb_vyr_com_port");
        const int index = box->findText(name, Qt::MatchExactly);
        // findText gives -1 for a port missing from the box; the current choice then stays and is
        // what the window is told.
        if (index >= 0) box->setCurrentIndex(index);
        if (!box->currentText().isEmpty()) window_.set_selected_port(box->currentText());
      },
      Qt::QueuedConnection);
}

void WindowDeviceTools::NothingFound() {
  ShowSearchStatus(QStringLiteral("Устройство не найдено"));
}

DeviceToolsFactory WindowDeviceToolsFactory(const QString& settings_path) {
  // The path is captured by value, so the factory may be called after the caller's string is gone.
  return [settings_path](Tmainform& window) -> std::unique_ptr<DeviceTools> {
    return std::make_unique<WindowDeviceTools>(window, settings_path);
  };
}

}  // namespace vyr::config
