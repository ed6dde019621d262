/*
 * Joins the toolkit-free window logic to real Qt widgets. Signals of the controls are forwarded to
 * handlers of logic_, and the logic acts back on the widgets through the view methods, which find
 * a control by its object name and branch on its Qt class. The setters for texts, states and
 * entries block the control's signals, so a change made by the program does not come back as a
 * user's choice. Construction must build the form and the timer before the handlers are connected
 * and FormCreate runs. Three ways of ending (close event, stop signal, event loop gone) share
 * closed_, so the closing work is done once.
 */
#include "config/mainform.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <cstdio>

#include "config/dialup_list.h"
#include "config/message_box.h"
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
  // The family name may match no installed font; the hint then steers Qt's font matching to a sans
  // serif face.
  font.setStyleHint(QFont::SansSerif);
  return font;
}

}  // namespace

// Leaves device_tools empty; main fills it in before the window is made, and a window without it
// has auto-search and the test menu disabled.
WindowEnv SystemWindowEnv(const QStringList& arguments) {
  WindowEnv env;
  env.arguments = arguments;
  env.settings_path = QString::fromStdString(SettingsPath());
  env.list_ports = ListPorts;
  env.list_dialup_entries = ListDialUpEntryNames;
  // Built as a non-const object because the stop record has to be set before the pointer is stored
  // in env, which holds it as const.
  auto service = std::make_shared<ServiceControl>();
  service->set_stop_record(ServiceStopRecord::ForService(kDaemonServiceName));
  env.service = service;
  env.show_message = ShowMessageBox;
  return env;
}

// Static, since it runs in the constructor's initialiser list, before logic_ exists. Qt strings
// become UTF-8 here, as the logic expects.
window::WindowServices Tmainform::ServicesOf(const WindowEnv& env) {
  window::WindowServices services;
  for (const QString& a : env.arguments) services.arguments.push_back(a.toStdString());
  services.settings_path = env.settings_path.toStdString();
  services.list_ports = env.list_ports;
  // An empty function has to stay empty: a lambda wrapped around it would look usable and throw
  // std::bad_function_call when called.
  if (env.list_dialup_entries) {
    services.list_dialup_entries = [list = env.list_dialup_entries] {
      std::vector<std::string> names;
      for (const QString& name : list()) names.push_back(name.toStdString());
      return names;
    };
  }
  services.device_tools = env.device_tools;
  services.log_folder = "/var/log";
  services.service = env.service;
  return services;
}

// logic_ is declared last in the class, so env_ and ui_ are ready when it is built; ServicesOf
// reads the member env_, as the parameter has been moved from by then.
Tmainform::Tmainform(WindowEnv env, QWidget* parent)
    : QMainWindow(parent),
      env_(std::move(env)),
      ui_(std::make_unique<Ui::mainform>()),
      logic_(*this, ServicesOf(env_)) {
  ui_->setupUi(this);
  setFont(WindowFont());
  setWindowTitle(kWindowTitle);
  // Fixed single border: system menu, minimise and close, no maximise.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  // The menu bar's height is added on top of the form's central area, so that area keeps exactly
  // its designed size.
  setFixedSize(ui_->centralwidget->minimumWidth(),
               ui_->centralwidget->minimumHeight() + menuBar()->sizeHint().height());
  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());

  tm_other_params_update_ = new QTimer(this);
  // The name lets Named find the timer like a control; the logic starts and stops it through
  // SetEnabled.
  tm_other_params_update_->setObjectName(QStringLiteral("tm_other_params_update"));
  tm_other_params_update_->setInterval(500);

  // Connected after setupUi, so signals raised while the form is being built reach no handler, and
  // after the timer is made, whose timeout is connected too.
  ConnectHandlers();
  logic_.FormCreate();
}

// Stopping here is early enough: members go after this body, logic_ first, and the child widgets
// go last, in the base class's destructor.
Tmainform::~Tmainform() {
  // The tools' threads may still reach the controls; they end first.
  logic_.EndDeviceTools();
}

void Tmainform::ConnectHandlers() {
  Ui::mainform& u = *ui_;
  window::MainWindowLogic& l = logic_;
  connect(u.lb_pages, &QListWidget::currentRowChanged, this, [&l] { l.lb_pagesClick(); });
  connect(u.N2, &QAction::triggered, this, [&l] { l.N2Click(); });
  connect(u.N4, &QAction::triggered, this, [&l] { l.N4Click(); });
  connect(u.bt_save, &QPushButton::clicked, this, [&l] { l.bt_saveClick(); });
  connect(u.cb_connection_need_dial, &QComboBox::currentIndexChanged, this,
          [&l] { l.cb_connection_need_dialChange(); });
  connect(u.bt_check_addr_add, &QPushButton::clicked, this, [&l] { l.bt_check_addr_addClick(); });
  connect(u.bt_check_addr_del, &QPushButton::clicked, this, [&l] { l.bt_check_addr_delClick(); });
  connect(u.bt_log_file_path, &QPushButton::clicked, this, [&l] { l.bt_log_file_pathClick(); });
  connect(u.cb_vyr_com_port, &QComboBox::currentIndexChanged, this,
          [&l] { l.cb_vyr_com_portChange(); });
  connect(tm_other_params_update_, &QTimer::timeout, this,
          [&l] { l.tm_other_params_updateTimer(); });
  connect(u.bt_oth_params_save, &QPushButton::clicked, this, [&l] { l.bt_oth_params_saveClick(); });
  // clicked, unlike toggled, is not emitted by setChecked, so loading a value into the box does
  // not count as the user's click.
  connect(u.cb_oth_params_start_timer_after_pwr_on_en, &QCheckBox::clicked, this,
          [&l] { l.cb_oth_params_start_timer_after_pwr_on_enClick(); });
  connect(u.bt_autosearch_vyr_port, &QPushButton::clicked, this,
          [&l] { l.bt_autosearch_vyr_portClick(); });
  // Each name in kTestItems must be the object name of an action in the form. The command is
  // captured by value, one per connection.
  for (const window::TestItem& item : window::kTestItems) {
    auto* action = findChild<QAction*>(QLatin1String(item.name));
    connect(action, &QAction::triggered, this,
            [&l, command = item.command] { l.TestItemClick(command); });
  }
}

QFileDialog& Tmainform::sd_log_file_path() {
  // Made at its first use (it reads folders and file types), then kept.
  if (sd_log_file_path_ == nullptr) {
    sd_log_file_path_ = new QFileDialog(this);
    sd_log_file_path_->setObjectName(QStringLiteral("sd_log_file_path"));
    sd_log_file_path_->setAcceptMode(QFileDialog::AcceptSave);
    sd_log_file_path_->setFileMode(QFileDialog::AnyFile);
    sd_log_file_path_->setDirectory(QString::fromStdString(logic_.services().log_folder));
    // An existing file is accepted without a question about overwriting; the dialog yields a path
    // and writes nothing.
    sd_log_file_path_->setOption(QFileDialog::DontConfirmOverwrite);
  }
  return *sd_log_file_path_;
}

void Tmainform::ShowMessage(const Message& message) {
  // Without a seam the message is dropped silently.
  if (env_.show_message) env_.show_message(this, message);
}

void Tmainform::ShowMessage(const window::Message& message) {
  ShowMessage(FromWindowMessage(message));
}

// The one dialog is reused, so title, filter, suffix and proposed name are set again at each call.
// On cancel *chosen is left as it was.
bool Tmainform::RunSaveDialog(const window::SaveDialog& d, std::string* chosen) {
  QFileDialog& dialog = sd_log_file_path();
  dialog.setWindowTitle(QString::fromStdString(d.title));
  // Joins name and pattern into Qt's filter form: "Text" and "*.txt" give "Text (*.txt)".
  dialog.setNameFilter(QString::fromStdString(d.filter_name + " (" + d.pattern + ")"));
  dialog.setDefaultSuffix(QString::fromStdString(d.extension));
  dialog.selectFile(QString::fromStdString(d.file_name));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  *chosen = dialog.selectedFiles().first().toStdString();
  return true;
}

void Tmainform::GetComPortList() { logic_.GetComPortList(); }

QString Tmainform::PortAt(int index) const { return QString::fromStdString(logic_.PortAt(index)); }

QStringList Tmainform::ListedPorts() const {
  QStringList ports;
  for (const std::string& port : logic_.ListedPorts()) ports << QString::fromStdString(port);
  return ports;
}

// Searches the whole tree of children. A missing name ends the program through qFatal, so callers
// use the result without a null check. The length is passed because a string_view need not end in
// a null character.
QObject* Tmainform::Named(std::string_view name) const {
  const QString n = QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
  QObject* o = findChild<QObject*>(n);
  if (o == nullptr) qFatal("the form has no control %s", qPrintable(n));
  return o;
}

// The casts are tried in turn; an object of none of these kinds gives an empty text.
std::string Tmainform::Text(std::string_view name) const {
  QObject* o = Named(name);
  if (auto* e = qobject_cast<QLineEdit*>(o)) return e->text().toStdString();
  if (auto* l = qobject_cast<QLabel*>(o)) return l->text().toStdString();
  if (auto* c = qobject_cast<QComboBox*>(o)) return c->currentText().toStdString();
  if (auto* b = qobject_cast<QAbstractButton*>(o)) return b->text().toStdString();
  return {};
}

void Tmainform::SetText(std::string_view name, const std::string& text) {
  QObject* o = Named(name);
  const QSignalBlocker block(o);
  const QString t = QString::fromStdString(text);
  if (auto* e = qobject_cast<QLineEdit*>(o)) e->setText(t);
  if (auto* l = qobject_cast<QLabel*>(o)) l->setText(t);
  // setEditText has an effect on an editable combo box; a fixed list is changed through
  // SetCurrentIndex.
  if (auto* c = qobject_cast<QComboBox*>(o)) c->setEditText(t);
}

bool Tmainform::Checked(std::string_view name) const {
  auto* b = qobject_cast<QAbstractButton*>(Named(name));
  return b != nullptr && b->isChecked();
}

void Tmainform::SetChecked(std::string_view name, bool checked) {
  QObject* o = Named(name);
  const QSignalBlocker block(o);
  if (auto* b = qobject_cast<QAbstractButton*>(o)) b->setChecked(checked);
}

void Tmainform::SetEnabled(std::string_view name, bool enabled) {
  QObject* o = Named(name);
  // The order of the casts matters: a QMenu is a QWidget as well, so it must be caught before the
  // widget branch. Its menuAction is the entry in the menu bar, whereas the menu widget itself is
  // the popup.
  if (auto* t = qobject_cast<QTimer*>(o)) {
    enabled ? t->start() : t->stop();
  } else if (auto* m = qobject_cast<QMenu*>(o)) {
    m->menuAction()->setEnabled(enabled);
  } else if (auto* w = qobject_cast<QWidget*>(o)) {
    w->setEnabled(enabled);
  } else if (auto* a = qobject_cast<QAction*>(o)) {
    a->setEnabled(enabled);
  }
}

void Tmainform::SetVisible(std::string_view name, bool visible) {
  QObject* o = Named(name);
  // Menus come before widgets here for the same reason as in SetEnabled: showing the menu widget
  // would open the popup instead of showing its entry.
  if (auto* m = qobject_cast<QMenu*>(o)) {
    m->menuAction()->setVisible(visible);
  } else if (auto* w = qobject_cast<QWidget*>(o)) {
    w->setVisible(visible);
  } else if (auto* a = qobject_cast<QAction*>(o)) {
    a->setVisible(visible);
  }
}

bool Tmainform::Visible(std::string_view name) const {
  QObject* o = Named(name);
  if (auto* m = qobject_cast<QMenu*>(o)) return m->menuAction()->isVisible();
  // isHidden reads the widget's own flag; isVisible would be false also for a control on a hidden
  // panel or in a window not yet shown.
  if (auto* w = qobject_cast<QWidget*>(o)) return !w->isHidden();
  if (auto* a = qobject_cast<QAction*>(o)) return a->isVisible();
  return false;
}

std::vector<std::string> Tmainform::Items(std::string_view name) const {
  QObject* o = Named(name);
  std::vector<std::string> items;
  if (auto* l = qobject_cast<QListWidget*>(o)) {
    for (int i = 0; i < l->count(); ++i) items.push_back(l->item(i)->text().toStdString());
  } else if (auto* c = qobject_cast<QComboBox*>(o)) {
    for (int i = 0; i < c->count(); ++i) items.push_back(c->itemText(i).toStdString());
  }
  return items;
}

void Tmainform::SetItems(std::string_view name, const std::vector<std::string>& items) {
  QObject* o = Named(name);
  // Without the blocker, clearing and refilling would report passing indexes to the change
  // handlers, as if the user had chosen them.
  const QSignalBlocker block(o);
  QStringList texts;
  for (const std::string& item : items) texts << QString::fromStdString(item);
  if (auto* l = qobject_cast<QListWidget*>(o)) {
    l->clear();
    l->addItems(texts);
  } else if (auto* c = qobject_cast<QComboBox*>(o)) {
    c->clear();
    c->addItems(texts);
    // Filling an empty combo box makes Qt choose its first entry; this undoes that, so nothing is
    // chosen afterwards.
    c->setCurrentIndex(-1);
  }
}

void Tmainform::AddItem(std::string_view name, const std::string& item) {
  QObject* o = Named(name);
  const QSignalBlocker block(o);
  if (auto* l = qobject_cast<QListWidget*>(o)) l->addItem(QString::fromStdString(item));
  if (auto* c = qobject_cast<QComboBox*>(o)) c->addItem(QString::fromStdString(item));
}

void Tmainform::RemoveItem(std::string_view name, int index) {
  QObject* o = Named(name);
  const QSignalBlocker block(o);
  // takeItem hands the item over to the caller, hence the delete; for a row out of range it
  // returns null, which delete accepts.
  if (auto* l = qobject_cast<QListWidget*>(o)) delete l->takeItem(index);
  if (auto* c = qobject_cast<QComboBox*>(o)) c->removeItem(index);
}

int Tmainform::CurrentIndex(std::string_view name) const {
  QObject* o = Named(name);
  if (auto* l = qobject_cast<QListWidget*>(o)) {
    // The chosen entry is the selected one: a current entry without a
    // selection is only the keyboard's place.
    const QList<QListWidgetItem*> selected = l->selectedItems();
    return selected.isEmpty() ? -1 : l->row(selected.first());
  }
  if (auto* c = qobject_cast<QComboBox*>(o)) return c->currentIndex();
  return -1;
}

void Tmainform::SetCurrentIndex(std::string_view name, int index) {
  QObject* o = Named(name);
  const QSignalBlocker block(o);
  if (auto* l = qobject_cast<QListWidget*>(o)) {
    // Both the current row and the selection are cleared, because CurrentIndex goes by the
    // selection.
    if (index < 0) {
      l->setCurrentRow(-1, QItemSelectionModel::Clear);
      l->clearSelection();
    } else {
      l->setCurrentRow(index);
    }
  } else if (auto* c = qobject_cast<QComboBox*>(o)) {
    c->setCurrentIndex(index);
  }
}

void Tmainform::ProcessEvents() { QCoreApplication::processEvents(); }

void Tmainform::Post(std::function<void()> call) {
  // Queued even when called on the window's own thread: the call runs after the current handler
  // has returned to the event loop. Tying it to this object drops it when the window is destroyed.
  QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void Tmainform::Close() { close(); }

void Tmainform::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Qt sends a show event again when a hidden or minimised window comes back; FormShow must run
  // for the first one only.
  if (!shown_once_) {
    shown_once_ = true;
    FormShow();
  }
}

void Tmainform::FormShow() { logic_.FormShow(); }

void Tmainform::closeEvent(QCloseEvent* event) {
  if (!closed_) {
    // Set before FormClose, whose nested event loop can deliver a second close or a stop signal;
    // both then find the close under way and do not start it again.
    closed_ = true;
    FormClose(!closing_on_signal_);
  }
  event->accept();
}

// Starts the close and blocks until the logic's callback reports its end, running a local event
// loop meanwhile so the window stays painted. The callback refers to this function's locals, so it
// must not run after the return.
void Tmainform::FormClose(bool tell_user) {
  QEventLoop loop;
  bool over = false;
  logic_.FormClose(tell_user, [&](const std::string& text) {
    over = true;
    loop.quit();
    if (!text.empty() && !tell_user) fprintf(stderr, "vyr_lumo_config: %s\n", text.c_str());
  });
  // The callback may already have run inside the call above. A quit before exec has no effect, so
  // entering the loop now would wait for an end that has passed.
  if (over) return;
  loop.exec();
  // The loop also ends when the program is told to end everything; the
  // restart is still waited for, then without painting.
  logic_.FinishClose(true);
}

void Tmainform::ShowBusy(const std::string& text) {
  if (busy_ == nullptr) {
    // A wait of up to the bound: a busy cursor, and a line that says for what.
    busy_ = new QProgressDialog(this);
    busy_->setObjectName(QStringLiteral("service_wait"));
    busy_->setWindowTitle(kApplicationTitle);
    busy_->setWindowModality(Qt::WindowModal);
    busy_->setCancelButton(nullptr);
    busy_->setRange(0, 0);
    // Override cursors form a stack: one is pushed when the box is made, not at each change of
    // text, and EndBusy pops one.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // With the box as context the timer dies with it, so a wait over before kBusyShownAfterMs
    // shows no box.
    QTimer::singleShot(window::kBusyShownAfterMs, busy_, [b = busy_] { b->show(); });
  }
  busy_->setLabelText(QString::fromStdString(text));
}

void Tmainform::EndBusy() {
  // Without a matching ShowBusy there is neither a box to delete nor a cursor to restore.
  if (busy_ == nullptr) return;
  QApplication::restoreOverrideCursor();
  delete busy_;
  busy_ = nullptr;
}

void Tmainform::EndOnStopSignal() {
  if (closed_) return;
  // Must be set before close(), which runs closeEvent at once and reads the flag there to keep
  // message boxes away.
  closing_on_signal_ = true;
  close();
  // A modal dialog the signal came in over runs a loop of its own; the close
  // is done, so every loop may end now.
  QCoreApplication::exit(0);
}

void Tmainform::EndWithoutEventLoop() {
  // main calls this after each run of the event loop; following a normal close it returns here and
  // does nothing.
  if (closed_) return;
  closed_ = true;
  // The daemon wants the board's port back.
  logic_.EndDeviceTools();
  // The device tools have ended by now, so the port is free for the daemon. A non-empty text is a
  // problem to report, and it goes to standard error since no event loop is left to serve a box.
  const std::string text = logic_.RestartService({}, ServiceControl::PlainSleep);
  if (!text.empty()) fprintf(stderr, "vyr_lumo_config: %s\n", text.c_str());
}

bool Tmainform::service_stopped_by_config() const { return logic_.service_stopped_by_config(); }

bool Tmainform::service_stop_refused() const { return logic_.service_stop_refused(); }

}  // namespace vyr
