#include "config/mainform.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QProgressDialog>
#include <QScreen>
#include <cstdio>

#include "config/dialup_list.h"
#include "config/message_box.h"
#include "config/service_restart.h"
#include "device_link/port_list.h"
#include "ui_mainform.h"

namespace vyr {

namespace {

// The window's font: the one it was laid out for where installed, else the
// system's sans serif at the same size.
QFont WindowFont() {
  if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) {
    return QFont(QStringLiteral("Tahoma"), 8);
  }
  QFont font(QStringLiteral("Sans Serif"), 8);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

}  // namespace

WindowEnv SystemWindowEnv(const QStringList& arguments) {
  WindowEnv env;
  env.arguments = arguments;
  env.settings_path = QString::fromStdString(SettingsPath());
  env.list_ports = ListPorts;
  env.list_dialup_entries = [] { return ListDialUpEntries(QDBusConnection::systemBus()); };
  auto service = std::make_shared<ServiceControl>();
  service->set_stop_record(ServiceStopRecord::ForService(kDaemonServiceName));
  env.service = service;
  env.show_message = ShowMessageBox;
  return env;
}

Tmainform::Tmainform(WindowEnv env, QWidget* parent)
    : QMainWindow(parent), env_(std::move(env)), ui_(std::make_unique<Ui::mainform>()) {
  ui_->setupUi(this);
  setFont(WindowFont());
  setWindowTitle(kWindowTitle);
  // Fixed single border: system menu, minimise and close, no maximise.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(ui_->centralwidget->minimumWidth(),
               ui_->centralwidget->minimumHeight() + menuBar()->sizeHint().height());
  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());

  tm_other_params_update_ = new QTimer(this);
  tm_other_params_update_->setObjectName(QStringLiteral("tm_other_params_update"));
  tm_other_params_update_->setInterval(500);

  ui_->N_f_k->menuAction()->setVisible(false);
  ui_->lb_pages->setCurrentRow(-1);
  ConnectHandlers();
  FormCreate();
}

Tmainform::~Tmainform() {
  // The tools' threads may still reach the controls; they end first.
  device_tools_.reset();
  if (service_control_thread_) {
    service_control_thread_->Terminate();
    service_control_thread_->WaitFor(UINT32_MAX);
  }
}

void Tmainform::ConnectHandlers() {
  Ui::mainform& u = *ui_;
  connect(u.lb_pages, &QListWidget::currentRowChanged, this, &Tmainform::lb_pagesClick);
  connect(u.N2, &QAction::triggered, this, &Tmainform::N2Click);
  connect(u.N4, &QAction::triggered, this, &Tmainform::N4Click);
  connect(u.bt_save, &QPushButton::clicked, this, &Tmainform::bt_saveClick);
  connect(u.cb_connection_need_dial, &QComboBox::currentIndexChanged, this,
          &Tmainform::cb_connection_need_dialChange);
  connect(u.bt_check_addr_add, &QPushButton::clicked, this, &Tmainform::bt_check_addr_addClick);
  connect(u.bt_check_addr_del, &QPushButton::clicked, this, &Tmainform::bt_check_addr_delClick);
  connect(u.bt_log_file_path, &QPushButton::clicked, this, &Tmainform::bt_log_file_pathClick);
  connect(u.cb_vyr_com_port, &QComboBox::currentIndexChanged, this,
          &Tmainform::cb_vyr_com_portChange);

  // The board's side, when tools are attached.
  connect(tm_other_params_update_, &QTimer::timeout, this, [this] {
    if (device_tools_) device_tools_->ParamsTimerTick();
  });
  connect(u.bt_oth_params_save, &QPushButton::clicked, this, [this] {
    if (device_tools_) device_tools_->WriteParamsClicked();
  });
  connect(u.cb_oth_params_start_timer_after_pwr_on_en, &QCheckBox::clicked, this, [this] {
    if (device_tools_) device_tools_->AutoStartClicked();
  });
  connect(u.bt_autosearch_vyr_port, &QPushButton::clicked, this, [this] {
    if (device_tools_) device_tools_->AutoSearchClicked();
  });
  const std::pair<QAction*, DeviceTools::TestCommand> tests[] = {
      {u.N_modem_reset, DeviceTools::TestCommand::kModemReset},
      {u.N_timer_init, DeviceTools::TestCommand::kTimerInit},
      {u.N_timer_stop, DeviceTools::TestCommand::kTimerStop},
      {u.N_timer_reset, DeviceTools::TestCommand::kTimerReset},
      {u.N_pc_reset, DeviceTools::TestCommand::kPcReset},
  };
  for (const auto& [action, command] : tests) {
    connect(action, &QAction::triggered, this, [this, command = command] {
      if (device_tools_) device_tools_->TestCommandChosen(command);
    });
  }
}

QFileDialog& Tmainform::sd_log_file_path() {
  // Made at its first use (it reads folders and file types), then kept, so
  // that it proposes the last chosen file.
  if (sd_log_file_path_ == nullptr) {
    sd_log_file_path_ = new QFileDialog(this);
    sd_log_file_path_->setObjectName(QStringLiteral("sd_log_file_path"));
    sd_log_file_path_->setWindowTitle(QStringLiteral("Путь к файлу журнала"));
    sd_log_file_path_->setAcceptMode(QFileDialog::AcceptSave);
    sd_log_file_path_->setFileMode(QFileDialog::AnyFile);
    sd_log_file_path_->setDirectory(QStringLiteral("/var/log"));
    sd_log_file_path_->selectFile(QStringLiteral("vyr_log.txt"));
    sd_log_file_path_->setNameFilter(QStringLiteral("Text (*.txt)"));
    sd_log_file_path_->setDefaultSuffix(QStringLiteral("txt"));
    sd_log_file_path_->setOption(QFileDialog::DontConfirmOverwrite);
  }
  return *sd_log_file_path_;
}

void Tmainform::ShowMessage(const Message& message) {
  if (env_.show_message) env_.show_message(this, message);
}

void Tmainform::FormCreate() {
  // Only the exact "/em" shows the test menu, in any position after the
  // program's name.
  for (int i = 1; i < env_.arguments.size(); ++i) {
    if (env_.arguments[i] == QLatin1String("/em")) {
      ui_->N_f_k->menuAction()->setVisible(true);
      break;
    }
  }
  GetComPortList();
  GetDialUpEntries();

  // A value the file lacks shows what the daemon would use for it, so that
  // a save without edits writes what the daemon uses anyway.
  SettingsForm form;
  form.check_addr = {QString::fromUtf8(kCheckAddrRow.default_text.data(),
                                       static_cast<qsizetype>(kCheckAddrRow.default_text.size()))};
  LoadSettingsForm(env_.settings_path, &form, &load_problems_);
  WriteForm(form);
  // A stored (or default) port that is not there now (an unplugged adapter)
  // stays the choice, marked as absent, so that a save does not replace it.
  if (!form.vyr_com_port.isEmpty()) {
    const QSignalBlocker block(ui_->cb_vyr_com_port);
    SelectPort(form.vyr_com_port);
  }
  selected_port_ = PortAt(ui_->cb_vyr_com_port->currentIndex());

  if (env_.device_tools) device_tools_ = env_.device_tools(*this);
  if (!device_tools_) {
    // Nothing would answer them: say so by disabling them.
    ui_->bt_autosearch_vyr_port->setEnabled(false);
    for (QAction* a : ui_->N_f_k->actions()) a->setEnabled(false);
  }
}

namespace {

// The data of the entry of a port that the system does not list now: the
// port's name (its text says that it is absent).
constexpr int kAbsentPortRole = Qt::UserRole;

}  // namespace

QString Tmainform::PortAt(int index) const {
  const QComboBox* box = ui_->cb_vyr_com_port;
  if (index < 0 || index >= box->count()) return {};
  const QVariant absent = box->itemData(index, kAbsentPortRole);
  return absent.isValid() ? absent.toString() : box->itemText(index);
}

QStringList Tmainform::ListedPorts() const {
  const QComboBox* box = ui_->cb_vyr_com_port;
  QStringList ports;
  for (int i = 0; i < box->count(); ++i) {
    if (!box->itemData(i, kAbsentPortRole).isValid()) ports << box->itemText(i);
  }
  return ports;
}

void Tmainform::SelectPort(const QString& port) {
  QComboBox* box = ui_->cb_vyr_com_port;
  for (int i = 0; i < box->count(); ++i) {
    if (PortAt(i) == port) {
      box->setCurrentIndex(i);
      return;
    }
  }
  box->addItem(port + QStringLiteral(" (нет в системе)"), port);
  box->setCurrentIndex(box->count() - 1);
}

void Tmainform::GetComPortList() {
  QComboBox* box = ui_->cb_vyr_com_port;
  const QSignalBlocker block(box);
  // The choice stays, also when its port has gone meanwhile; only a box with
  // none gets the first port.
  const QString chosen = PortAt(box->currentIndex());
  box->clear();
  if (env_.list_ports) {
    for (const std::string& port : env_.list_ports()) box->addItem(QString::fromStdString(port));
  }
  if (!chosen.isEmpty()) {
    SelectPort(chosen);
  } else {
    box->setCurrentIndex(box->count() > 0 ? 0 : -1);
  }
}

void Tmainform::GetDialUpEntries() {
  QComboBox* box = ui_->cb_connection_name;
  box->clear();
  if (env_.list_dialup_entries) box->addItems(env_.list_dialup_entries());
  box->setCurrentIndex(box->count() > 0 ? 0 : -1);
}

SettingsForm Tmainform::ReadForm() const {
  const Ui::mainform& u = *ui_;
  SettingsForm f;
  f.connection_need_dial = u.cb_connection_need_dial->currentIndex() == 0;
  f.connection_name = u.cb_connection_name->currentText();
  f.wait_time_after_start_m = u.ed_wait_time_after_start_m->text();
  f.check_ok_period_m = u.ed_check_ok_period_m->text();
  f.check_wait_resp_s = u.ed_check_wait_resp_s->text();
  f.check_fail_period_m = u.ed_check_fail_period_m->text();
  f.check_fail_loop_count = u.ed_check_fail_loop_count->text();
  f.reset_modem = u.cb_reset_modem->isChecked();
  f.reset_comp = u.cb_reset_comp->isChecked();
  f.check_fail_loop_count_before_reset_comp = u.ed_check_fail_loop_count_before_reset_comp->text();
  f.log_file_path = u.ed_log_file_path->text();
  f.log_file_max_size = u.ed_log_file_max_size->text();
  f.program_ctrl_process_name = u.ed_program_ctrl_process_name->text();
  f.program_ctrl_command_line = u.ed_program_ctrl_command_line->text();
  f.vyr_com_port = PortAt(u.cb_vyr_com_port->currentIndex());
  for (int i = 0; i < u.lb_check_addr_list->count(); ++i) {
    f.check_addr << u.lb_check_addr_list->item(i)->text();
  }
  return f;
}

void Tmainform::WriteForm(const SettingsForm& f) {
  Ui::mainform& u = *ui_;
  u.cb_connection_need_dial->setCurrentIndex(f.connection_need_dial ? 0 : 1);
  cb_connection_need_dialChange();
  // Also an empty name: the first profile is no choice the user made.
  u.cb_connection_name->setEditText(f.connection_name);
  u.ed_wait_time_after_start_m->setText(f.wait_time_after_start_m);
  u.ed_check_ok_period_m->setText(f.check_ok_period_m);
  u.ed_check_wait_resp_s->setText(f.check_wait_resp_s);
  u.ed_check_fail_period_m->setText(f.check_fail_period_m);
  u.ed_check_fail_loop_count->setText(f.check_fail_loop_count);
  u.cb_reset_modem->setChecked(f.reset_modem);
  u.cb_reset_comp->setChecked(f.reset_comp);
  u.ed_check_fail_loop_count_before_reset_comp->setText(f.check_fail_loop_count_before_reset_comp);
  u.ed_log_file_path->setText(f.log_file_path);
  u.ed_log_file_max_size->setText(f.log_file_max_size);
  u.ed_program_ctrl_process_name->setText(f.program_ctrl_process_name);
  u.ed_program_ctrl_command_line->setText(f.program_ctrl_command_line);
  u.lb_check_addr_list->clear();
  u.lb_check_addr_list->addItems(f.check_addr);
}

void Tmainform::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!shown_once_) {
    shown_once_ = true;
    FormShow();
  }
}

void Tmainform::FormShow() {
  // A stop left by a window or tool that has gone is this window's to undo.
  const ServiceState state = env_.service ? env_.service->QueryState() : ServiceState::kPending;
  if (state == ServiceState::kRunning ||
      (state == ServiceState::kStopped && env_.service->TakeOverOrphanedStop())) {
    service_control_thread_ = std::make_unique<TServiceControlThread>(*env_.service);
    service_control_thread_->Start();
  }
  // The file's problems, once, after the window is up.
  if (!load_problems_.isEmpty()) {
    QTimer::singleShot(0, this, [this] {
      ShowMessage(
          {Message::Icon::kWarning, kApplicationTitle, load_problems_.join(QLatin1Char('\n'))});
    });
  }
}

void Tmainform::closeEvent(QCloseEvent* event) {
  if (!closed_) {
    closed_ = true;
    FormClose(!closing_on_signal_);
  }
  event->accept();
}

namespace {

// The close's wait for the daemon on a thread of its own, so that the
// window's thread goes on painting meanwhile.
class RestartThread : public Thread {
 public:
  RestartThread(const ServiceControl& control, TServiceControlThread& stop, QObject& relay,
                std::function<void(RestartPhase)> phase, std::function<void()> done)
      : control_(control),
        stop_(stop),
        relay_(relay),
        phase_(std::move(phase)),
        done_(std::move(done)) {}
  ~RestartThread() override { Terminate(), WaitFor(UINT32_MAX); }

  RestartOutcome outcome() const { return outcome_; }
  const std::string& error() const { return error_; }

 protected:
  void Execute() override {
    outcome_ = RestartAfterClose(
        control_, stop_,
        [this](RestartPhase p) {
          QMetaObject::invokeMethod(
              &relay_, [this, p] { phase_(p); }, Qt::QueuedConnection);
        },
        [this](uint32_t ms) { return Sleep(ms); }, &error_);
    QMetaObject::invokeMethod(&relay_, done_, Qt::QueuedConnection);
  }

 private:
  const ServiceControl& control_;
  TServiceControlThread& stop_;
  QObject& relay_;
  std::function<void(RestartPhase)> phase_;
  std::function<void()> done_;
  RestartOutcome outcome_ = RestartOutcome::kLeftAlone;
  std::string error_;
};

// Shown once a close has waited this long for the daemon.
constexpr int kWaitShownAfterMs = 300;

}  // namespace

void Tmainform::FormClose(bool tell_user) {
  if (!service_control_thread_) return;
  // A wait of up to the bound: a busy cursor, and a line that says for what.
  QProgressDialog wait(this);
  wait.setObjectName(QStringLiteral("service_wait"));
  wait.setWindowTitle(kApplicationTitle);
  wait.setWindowModality(Qt::WindowModal);
  wait.setCancelButton(nullptr);
  wait.setRange(0, 0);
  wait.setLabelText(QStringLiteral("Ожидание остановки службы vyr_lumo_service…"));
  QApplication::setOverrideCursor(Qt::WaitCursor);
  QEventLoop loop;
  // Calls from the thread land here; those not yet run when it goes are dropped.
  QObject relay;
  QTimer::singleShot(kWaitShownAfterMs, &relay, [&wait] { wait.show(); });
  RestartThread restart(
      *env_.service, *service_control_thread_, relay,
      [&wait](RestartPhase phase) {
        if (phase == RestartPhase::kStarting) {
          wait.setLabelText(QStringLiteral("Запуск службы vyr_lumo_service…"));
        }
      },
      [&loop] { loop.quit(); });
  if (restart.Start()) {
    loop.exec();
    // The loop also ends when the program is told to end everything; the
    // restart is still waited for, then without painting.
    restart.WaitFor(UINT32_MAX);
  }
  QApplication::restoreOverrideCursor();
  wait.reset();
  const QString text = QString::fromStdString(
      RestartOutcomeText(restart.outcome(), restart.error(), env_.service->wait_bound_ms()));
  if (text.isEmpty()) return;
  if (tell_user) {
    ShowMessage({Message::Icon::kWarning, kApplicationTitle, text});
  } else {
    fprintf(stderr, "vyr_lumo_config: %s\n", qPrintable(text));
  }
}

void Tmainform::EndOnStopSignal() {
  if (closed_) return;
  closing_on_signal_ = true;
  close();
  // A modal dialog the signal came in over runs a loop of its own; the close
  // is done, so every loop may end now.
  QCoreApplication::exit(0);
}

void Tmainform::EndWithoutEventLoop() {
  if (closed_) return;
  closed_ = true;
  // The daemon wants the board's port back.
  device_tools_.reset();
  if (!service_control_thread_) return;
  std::string error;
  const RestartOutcome outcome = RestartAfterClose(*env_.service, *service_control_thread_, {},
                                                   ServiceControl::PlainSleep, &error);
  const std::string text = RestartOutcomeText(outcome, error, env_.service->wait_bound_ms());
  if (!text.empty()) fprintf(stderr, "vyr_lumo_config: %s\n", text.c_str());
}

bool Tmainform::service_stopped_by_config() const {
  return service_control_thread_ && service_control_thread_->stopped_by_config();
}

bool Tmainform::service_stop_refused() const {
  return service_control_thread_ && !service_control_thread_->Running() &&
         !service_control_thread_->stopped_by_config();
}

void Tmainform::lb_pagesClick() {
  Ui::mainform& u = *ui_;
  QFrame* const panels[] = {u.pn_alg_params, u.pn_serv_addr,       u.pn_port_params,
                            u.pn_log_params, u.pn_program_control, u.pn_other_params};
  const int index = u.lb_pages->currentRow();
  if (index >= 0 && index < 6) {
    for (int i = 0; i < 6; ++i) panels[i]->setVisible(i == index);
  }
  if (index == 5) {
    for (QWidget* w : u.pn_other_params->findChildren<QWidget*>()) {
      if (w != u.lb_oth_params_stat) w->setEnabled(false);
    }
  }
  // The page's timer runs exactly while its panel is shown.
  if (!u.pn_other_params->isHidden()) {
    tm_other_params_update_->start();
  } else {
    tm_other_params_update_->stop();
  }
  if (!device_tools_) return;
  if (index == 5) {
    device_tools_->PageEntered();
  } else {
    device_tools_->PageLeft([] { QCoreApplication::processEvents(); });
  }
}

void Tmainform::N2Click() { close(); }

void Tmainform::N4Click() {
  ShowMessage(
      {Message::Icon::kInformation, QStringLiteral("О программе"),
       kWindowTitle + QStringLiteral("\n\nВерсия A0.7\n\nФайл настроек: ") + env_.settings_path});
}

void Tmainform::bt_saveClick() {
  SaveSettingsForm(env_.settings_path, ReadForm(), [this](const Message& m) { ShowMessage(m); });
}

void Tmainform::cb_connection_need_dialChange() {
  Ui::mainform& u = *ui_;
  const bool dial = u.cb_connection_need_dial->currentIndex() == 0;
  u.lb_connection_name->setVisible(dial);
  u.cb_connection_name->setVisible(dial);
  u.lb_wait_time_after_start->setVisible(!dial);
  u.lb_wait_time_after_start_min->setVisible(!dial);
  u.ed_wait_time_after_start_m->setVisible(!dial);
}

void Tmainform::bt_check_addr_addClick() {
  Ui::mainform& u = *ui_;
  const QString prefix =
      u.rb_check_proto_http->isChecked() ? QStringLiteral("HTTP - ") : QStringLiteral("ICMP - ");
  u.lb_check_addr_list->addItem(prefix + u.ed_check_addr_new->text());
}

void Tmainform::bt_check_addr_delClick() {
  QListWidget* list = ui_->lb_check_addr_list;
  const QList<QListWidgetItem*> selected = list->selectedItems();
  if (selected.isEmpty()) return;
  delete selected.first();
  // The list selects a neighbour of the deleted entry by itself; a second
  // click would then delete an entry the user never chose.
  list->setCurrentRow(-1, QItemSelectionModel::Clear);
  list->clearSelection();
}

void Tmainform::bt_log_file_pathClick() {
  QFileDialog& dialog = sd_log_file_path();
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString chosen = dialog.selectedFiles().first();
  ui_->ed_log_file_path->setText(chosen);
  // The next use proposes the last choice.
  dialog.selectFile(chosen);
}

void Tmainform::cb_vyr_com_portChange() {
  const QString port = PortAt(ui_->cb_vyr_com_port->currentIndex());
  if (!port.isEmpty()) selected_port_ = port;
}

}  // namespace vyr
