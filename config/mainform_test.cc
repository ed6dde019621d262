// The real window on the offscreen platform, its controls found by their
// object names; message boxes answered by the test's seam.
#include "config/mainform.h"

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include "config/message_box.h"
#include "config/window_process.h"
#include "device_link/port_list.h"
#include "platform/settings_store.h"
#include "platform/stop_record.h"
#include "settings/settings.h"
#include "tests/support/linux/dbus_test_bus.h"

using vyr::Message;
using vyr::Tmainform;

namespace {

// Reads a control's content as text: an edit's text, a combo box's text,
// "1"/"0" for a check box, a list's entries joined by "|".
QString Value(QWidget& window, const QString& name) {
  // For an unknown name o is null and the casts yield null too, so the marker text at the end is
  // returned and a comparison fails readably instead of crashing.
  QObject* o = window.findChild<QObject*>(name);
  if (auto* e = qobject_cast<QLineEdit*>(o)) return e->text();
  if (auto* c = qobject_cast<QComboBox*>(o)) return c->currentText();
  if (auto* b = qobject_cast<QCheckBox*>(o)) return b->isChecked() ? "1" : "0";
  if (auto* l = qobject_cast<QListWidget*>(o)) {
    QStringList items;
    for (int i = 0; i < l->count(); ++i) items << l->item(i)->text();
    return items.join('|');
  }
  return QStringLiteral("<no control %1>").arg(name);
}

// The geometry the Designer form gives widget `name` (a null rectangle for
// none).
QRect FormGeometry(const QString& name) {
  // Reads the form's source, so expected places are not taken from the widgets under test.
  QFile file(QStringLiteral(VYR_SOURCE_DIR "/config/mainform.ui"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  QXmlStreamReader xml(&file);
  // The widget's own properties come before the widgets it holds.
  bool in_widget = false;
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    if (xml.name() == QLatin1String("widget")) {
      // Another widget starts while the wanted one is open, so the wanted one had no geometry of
      // its own; going on would return a child's.
      if (in_widget) return {};
      in_widget = xml.attributes().value("name") == name;
    } else if (in_widget && xml.name() == QLatin1String("property") &&
               xml.attributes().value("name") == QLatin1String("geometry")) {
      // The rectangle's elements follow in the order x, y, width, height, which is the order QRect
      // takes them in. The enclosing rect element is skipped, as it holds no number itself.
      int v[4] = {};
      int i = 0;
      while (i < 4 && !xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() != QLatin1String("rect")) {
          // readElementText also consumes the closing tag, so the next readNext moves on to the
          // following number.
          v[i++] = xml.readElementText().toInt();
        }
      }
      return QRect(v[0], v[1], v[2], v[3]);
    }
  }
  return {};
}

// Records what the window asks of the board's tools.
class RecordingTools : public vyr::window::DeviceTools {
 public:
  // The list belongs to the test and must outlive the window, which owns the tools and may call
  // them until it is gone.
  explicit RecordingTools(QStringList* calls) : calls_(calls) {}
  void PageEntered() override { *calls_ << "entered"; }
  void PageLeft(const std::function<void()>& pump) override {
    // Runs the window's pump once, as tools that wait for a thread would, and records the leave
    // after it.
    pump();
    *calls_ << "left";
  }
  void ParamsTimerTick() override {
    // Runs of ticks are kept as one entry, since their number depends on timing: "entered, tick,
    // tick" is recorded as "entered, tick".
    if (!calls_->endsWith("tick")) *calls_ << "tick";
  }
  void WriteParamsClicked() override { *calls_ << "write"; }
  void AutoStartClicked() override { *calls_ << "auto start"; }
  // Records the command's numeric value, so the expected list can be written as "0" to "4".
  void TestCommandChosen(TestCommand c) override { *calls_ << QString::number(int(c)); }
  void AutoSearchClicked() override { *calls_ << "search"; }

 private:
  QStringList* calls_;
};

}  // namespace

const QString kUnit = QStringLiteral("vyr_lumo_service.service");

// Each test sets up the members it needs, then calls Open, which builds a shown window from them:
// settings file, dial-up names, service and tools. Results are read back from the widgets, from
// the file or from messages_. A slot named with _data supplies the rows for the slot it is named
// after.
class MainFormTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> dir_;
  QString settings_;
  QStringList dialup_{QStringLiteral("mobile"), QStringLiteral("backup")};
  // The boxes the window asked for, in order. They are recorded instead of shown, so no test
  // blocks in a modal box.
  std::vector<Message> messages_;
  // Null unless a test sets it before Open; with null the window leaves the daemon alone.
  std::shared_ptr<const vyr::ServiceControl> service_;

  // Replaces the whole file. A failed QVERIFY returns from this helper alone; the calling test
  // goes on, already marked as failed.
  void WriteSettings(const QByteArray& text) {
    QFile f(settings_);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }
  QByteArray ReadSettings() {
    QFile f(settings_);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // Opened anew at each read, so a check sees what is in the file now and not what an earlier
  // store had loaded.
  vyr::SettingsStore Store() {
    vyr::SettingsStore store;
    store.Open(settings_.toStdString());
    return store;
  }
  int32_t StoredInt(const char* name) {
    auto v = Store().Read(name);
    // A missing value and one of another kind both give INT32_MIN, which no test expects, so
    // either fails the comparison.
    return v && v->kind == vyr::SettingKind::kInteger ? v->integer : INT32_MIN;
  }
  QString StoredText(const std::string& name) {
    auto v = Store().Read(name);
    return v && v->kind == vyr::SettingKind::kText ? QString::fromStdString(v->text) : "<none>";
  }

  vyr::window::DeviceToolsFactory tools_;

  std::unique_ptr<Tmainform> Open(QStringList args = {QStringLiteral("vyr_lumo_config")}) {
    vyr::WindowEnv env;
    env.arguments = args;
    env.settings_path = settings_;
    // Captured by value below, because the window keeps the function after Open has returned.
    const std::string ports = dir_->filePath(QStringLiteral("ports")).toStdString();
    env.list_ports = [ports] { return vyr::ListPortsIn(ports, "/nonexistent"); };
    // Read through this at call time, so the names a test puts in dialup_ before Open are the ones
    // listed.
    env.list_dialup_entries = [this] { return dialup_; };
    env.service = service_;
    env.show_message = [this](QWidget*, const Message& m) { messages_.push_back(m); };
    env.device_tools = tools_;
    auto window = std::make_unique<Tmainform>(std::move(env));
    window->show();
    return window;
  }
  template <typename T>
  static T* Find(QWidget& w, const char* name) {
    // Stops the whole run with the control's name, where a null pointer would crash in the caller
    // without saying which one is missing.
    T* child = w.findChild<T*>(QLatin1String(name));
    if (child == nullptr) qFatal("no control %s", name);
    return child;
  }
  static void Click(QWidget& w, const char* name) {
    // The events go straight to the widget, so a button on a page that is not shown can be clicked
    // as well. A disabled button does not react; tests enable it first.
    QTest::mouseClick(Find<QAbstractButton>(w, name), Qt::LeftButton);
  }
  static void SetText(QWidget& w, const char* name, const QString& text) {
    Find<QLineEdit>(w, name)->setText(text);
  }

 private slots:
  // Qt Test calls this before each test function and each data row, so no row sees another's
  // files, messages or tools.
  void init() {
    // Assigning a new folder destroys the previous one, which removes its files from the disk.
    dir_ = std::make_unique<QTemporaryDir>();
    settings_ = dir_->filePath(QStringLiteral("settings.toml"));
    QDir().mkpath(dir_->filePath(QStringLiteral("ports")));
    // Links to /dev/null stand for serial ports: the listing finds the names COM3, COM4 and COM7
    // without any hardware.
    for (const char* port : {"COM3", "COM4", "COM7"}) {
      QFile::link(QStringLiteral("/dev/null"), dir_->filePath(QStringLiteral("ports/") + port));
    }
    messages_.clear();
    service_.reset();
    tools_ = nullptr;
    dialup_ = {QStringLiteral("mobile"), QStringLiteral("backup")};
  }

  void frame() {
    auto w = Open();
    QCOMPARE(w->windowTitle(), QStringLiteral("Конфигурация сторожевого таймера VYR Lumo"));
    // The places of the Designer form.
    QCOMPARE(QRect(QPoint(0, 0), w->centralWidget()->size()), FormGeometry("centralwidget"));
    // Equal smallest and largest sizes are what makes the window fixed.
    QCOMPARE(w->minimumSize(), w->maximumSize());
    QVERIFY(!(w->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(w->windowFlags() & Qt::WindowMinimizeButtonHint);
    for (const char* name : {"lb_pages", "pn_alg_params", "pn_serv_addr", "pn_port_params",
                             "pn_log_params", "pn_program_control", "pn_other_params",
                             "ed_oth_params_vyr_period", "bt_oth_params_save"}) {
      // Checked first so that a misspelt name, whose rectangle is null, is reported as such and
      // not as a wrong place.
      QVERIFY2(!FormGeometry(name).isNull(), name);
      QCOMPARE(Find<QWidget>(*w, name)->geometry(), FormGeometry(name));
    }
    QCOMPARE(w->findChild<QTimer*>("tm_other_params_update")->interval(), 500);
    QCOMPARE(Value(*w, "cb_connection_name"), QString());  // no name stored: none chosen
    QCOMPARE(Find<QComboBox>(*w, "cb_connection_name")->count(), 2);
  }

  // Every text fits its control at the font in use.
  void texts_fit() {
    // The /em switch shows the test menu too, so the window is measured with its full menu bar.
    auto w = Open({"vyr_lumo_config", "/em"});
    for (QLabel* l : w->findChildren<QLabel*>()) {
      if (!w->centralWidget()->isAncestorOf(l)) continue;
      // A wrapping label has to fit in height at its given width; a single line has to fit in
      // width.
      const int need = l->wordWrap() ? l->heightForWidth(l->width())
                                     : l->fontMetrics().horizontalAdvance(l->text());
      const int have = l->wordWrap() ? l->height() : l->width();
      QVERIFY2(
          need <= have,
          qPrintable(
              QStringLiteral("%1: needs %2, has %3").arg(l->objectName()).arg(need).arg(have)));
    }
    for (QAbstractButton* b : w->centralWidget()->findChildren<QAbstractButton*>()) {
      const bool plain = qobject_cast<QPushButton*>(b) != nullptr;
      // A push button needs its text plus 8 pixels for the frame: a text 60 pixels wide needs 68.
      // Check boxes and radio buttons use the size hint, which includes the indicator.
      const int need =
          plain ? b->fontMetrics().horizontalAdvance(b->text()) + 8 : b->sizeHint().width();
      QVERIFY2(need <= b->width(), qPrintable(QStringLiteral("%1: needs %2, has %3")
                                                  .arg(b->objectName())
                                                  .arg(need)
                                                  .arg(b->width())));
    }
  }

  // One row per kind of control: what the load found reaches the widget.
  // The load's rules are the logic's (config/logic/window_logic_test.cc).
  void load_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("expected");
    // Builds 64 entries numbered 0 to 63 with matching addresses, so a wrong order or a dropped
    // entry at either end shows in the joined text.
    QByteArray full = "check_addr_count = 64\n";
    QStringList all;
    for (int i = 0; i < 64; ++i) {
      full += QByteArray("check_addr_") + QByteArray::number(i) + " = \"ICMP - 10.0.0." +
              QByteArray::number(i) + "\"\n";
      all << QStringLiteral("ICMP - 10.0.0.%1").arg(i);
    }
    QTest::newRow("edit") << QByteArray("check_wait_resp_s = 45\n") << "ed_check_wait_resp_s"
                          << "45";
    // The stored 2 shows that a value other than 1 also checks the box.
    QTest::newRow("check box") << QByteArray("reset_comp = 2\n") << "cb_reset_comp"
                               << "1";
    QTest::newRow("list") << full << "lb_check_addr_list" << all.join('|');
    // COM9 is not among the folder's ports COM3, COM4 and COM7, so its entry carries the mark for
    // an absent port.
    QTest::newRow("port list") << QByteArray("vyr_com_port = \"COM9\"\n") << "cb_vyr_com_port"
                               << "COM9 (нет в системе)";
    // The name is neither "mobile" nor "backup"; an editable box shows it all the same.
    QTest::newRow("editable combo box")
        << QByteArray("connection_name = \"other\"\n") << "cb_connection_name"
        << "other";
    // Here the value is stored as a boolean, whereas other tests store the integer 1.
    QTest::newRow("combo box") << QByteArray("connection_need_dial = true\n")
                               << "cb_connection_need_dial"
                               << "Да";
  }
  void load() {
    QFETCH(QByteArray, file);
    QFETCH(QString, control);
    QFETCH(QString, expected);
    // An empty array means that no file is written at all, which differs from an empty file.
    if (!file.isEmpty()) WriteSettings(file);
    auto w = Open();
    QCOMPARE(Value(*w, control), expected);
  }

  // "Да" shows row 2b in the place of row 2a, and the choice switches them.
  void dial_rows_switch() {
    WriteSettings("connection_need_dial = 1\n");
    auto w = Open();
    // Asks each control's own hidden flag, so the answer does not depend on which page is shown.
    auto shown = [&](const char* name) { return !Find<QWidget>(*w, name)->isHidden(); };
    QVERIFY(shown("lb_connection_name") && shown("cb_connection_name"));
    QVERIFY(!shown("lb_wait_time_after_start") && !shown("ed_wait_time_after_start_m") &&
            !shown("lb_wait_time_after_start_min"));
    // Entry 1 is the "no" choice, saved as 0; the stored 1 above had loaded as entry 0. Setting
    // the index raises the signal that the window's handler switches the rows on.
    Find<QComboBox>(*w, "cb_connection_need_dial")->setCurrentIndex(1);
    QVERIFY(!shown("lb_connection_name") && !shown("cb_connection_name"));
    QVERIFY(shown("lb_wait_time_after_start") && shown("ed_wait_time_after_start_m") &&
            shown("lb_wait_time_after_start_min"));
  }

  // The file's problem lines and values of another kind: one message, after
  // the window appeared.
  void problems_shown_once() {
    WriteSettings("check_ok_period_s = \"600\"\nthis is not a line\n");
    auto w = Open();
    // show() has returned and no box has come yet: the message is posted for later. QTRY_COMPARE
    // then runs the event loop until it arrives.
    QCOMPARE(messages_.size(), size_t{0});
    QTRY_COMPARE(messages_.size(), size_t{1});
    QCOMPARE(messages_[0].caption, vyr::kApplicationTitle);
    QVERIFY2(messages_[0].text.contains(settings_ + ":2:"), qPrintable(messages_[0].text));
    QVERIFY(messages_[0].text.contains("check_ok_period_s"));
    // A further round of events, in which a second message would appear if one had been queued.
    QCoreApplication::processEvents();
    QCOMPARE(messages_.size(), size_t{1});
  }

  void save_writes_every_value() {
    // Holds a comment, an unknown name and a value of the device page, to check below that a save
    // leaves them alone.
    WriteSettings("# kept comment\nfuture_option = \"kept\"\nlife_beakon_period_ms = 20000\n");
    auto w = Open();
    Find<QComboBox>(*w, "cb_connection_need_dial")->setCurrentIndex(1);
    Find<QComboBox>(*w, "cb_connection_name")->setEditText("backup");
    // Entered in minutes and stored in seconds: 2 gives 120 and, further down, 4 gives 240.
    SetText(*w, "ed_wait_time_after_start_m", "2");
    SetText(*w, "ed_check_ok_period_m", "4");
    SetText(*w, "ed_check_wait_resp_s", "30");
    // Negative and zero values are not refused or clamped: -3 minutes is stored as -180 seconds,
    // and the loop count as 0.
    SetText(*w, "ed_check_fail_period_m", "-3");
    SetText(*w, "ed_check_fail_loop_count", "0");
    Find<QCheckBox>(*w, "cb_reset_modem")->setChecked(true);
    // The spaces around the number are accepted; 7 is stored.
    SetText(*w, "ed_check_fail_loop_count_before_reset_comp", " 7 ");
    SetText(*w, "ed_log_file_path", "/var/log/vyr/журнал.txt");
    SetText(*w, "ed_log_file_max_size", "2048");
    SetText(*w, "ed_program_ctrl_process_name", "kiosk");
    SetText(*w, "ed_program_ctrl_command_line", "/opt/kiosk --a \"b\"");
    // Index 2 in the list COM3, COM4, COM7 is COM7.
    Find<QComboBox>(*w, "cb_vyr_com_port")->setCurrentIndex(2);
    SetText(*w, "ed_check_addr_new", "example.org");
    // The protocol is taken when the add button is clicked, so both it and the address are set
    // before that.
    Find<QRadioButton>(*w, "rb_check_proto_http")->setChecked(true);
    Click(*w, "bt_check_addr_add");
    Click(*w, "bt_save");
    QCOMPARE(messages_.size(), size_t{0});

    QCOMPARE(StoredInt("connection_need_dial"), 0);
    QCOMPARE(StoredText("connection_name"), "backup");
    QCOMPARE(StoredInt("wait_time_after_start_s"), 120);
    QCOMPARE(StoredInt("check_ok_period_s"), 240);
    QCOMPARE(StoredInt("check_wait_resp_s"), 30);
    QCOMPARE(StoredInt("check_fail_period_s"), -180);
    QCOMPARE(StoredInt("check_fail_loop_count"), 0);
    QCOMPARE(StoredInt("reset_modem"), 1);
    // Neither in the file nor touched in the window, yet written: the save stores unchecked boxes
    // as 0.
    QCOMPARE(StoredInt("reset_comp"), 0);
    QCOMPARE(StoredInt("check_fail_loop_count_before_reset_comp"), 7);
    QCOMPARE(StoredText("log_file_path"), "/var/log/vyr/журнал.txt");
    QCOMPARE(StoredInt("log_file_max_size"), 2048);
    QCOMPARE(StoredText("program_ctrl_process_name"), "kiosk");
    QCOMPARE(StoredText("program_ctrl_command_line"), "/opt/kiosk --a \"b\"");
    QCOMPARE(StoredText("vyr_com_port"), "COM7");
    // The daemon's default entry (no count stored) and the added one.
    QCOMPARE(StoredInt("check_addr_count"), 2);
    QCOMPARE(StoredText("check_addr_0"), "HTTP - detectportal.firefox.com/success.txt");
    QCOMPARE(StoredText("check_addr_1"), "HTTP - example.org");
    // Not the save's to touch: the device page's value, comments, unknown names.
    QCOMPARE(StoredInt("life_beakon_period_ms"), 20000);
    // Checks the raw bytes, because the store reads values and would not show a lost comment or a
    // changed order.
    QVERIFY(ReadSettings().startsWith("# kept comment\nfuture_option = \"kept\"\n"));

    // What was saved loads back as it was entered.
    auto again = Open();
    // The stored -180 seconds comes back as -3 minutes, so the conversion holds in both directions
    // for negative values.
    QCOMPARE(Value(*again, "ed_check_fail_period_m"), "-3");
    QCOMPARE(Value(*again, "cb_connection_name"), "backup");
    QCOMPARE(Value(*again, "cb_vyr_com_port"), "COM7");
  }

  void deleting_keeps_higher_entries() {
    WriteSettings(
        "check_addr_count = 3\ncheck_addr_0 = \"ICMP - a\"\ncheck_addr_1 = \"ICMP - b\"\n"
        "check_addr_2 = \"ICMP - c\"\n");
    auto w = Open();
    auto* list = Find<QListWidget>(*w, "lb_check_addr_list");
    Click(*w, "bt_check_addr_del");  // nothing selected: nothing deleted
    QCOMPARE(list->count(), 3);
    list->setCurrentRow(2);
    Click(*w, "bt_check_addr_del");
    QCOMPARE(Value(*w, "lb_check_addr_list"), "ICMP - a|ICMP - b");
    QCOMPARE(list->selectedItems().size(), 0);
    Click(*w, "bt_save");
    QCOMPARE(StoredInt("check_addr_count"), 2);
    QCOMPARE(StoredText("check_addr_0"), "ICMP - a");
    QCOMPARE(StoredText("check_addr_1"), "ICMP - b");
    // The save lowers the count to 2 and leaves the third value in the file. Loading goes by the
    // count, so the stale entry does not come back.
    QCOMPARE(StoredText("check_addr_2"), "ICMP - c");
    QCOMPARE(Value(*Open(), "lb_check_addr_list"), "ICMP - a|ICMP - b");
  }

  // A delete leaves nothing selected: a second click, or a double click,
  // deletes nothing more, whichever entry was chosen.
  void delete_twice_deletes_once_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("double_click");
    QTest::addColumn<QString>("left");
    // Had the selection moved on to a neighbour after the first delete, the second click would
    // remove "ICMP - b" as well and leave a single entry.
    QTest::newRow("first, two clicks") << 0 << false << "ICMP - b|ICMP - c";
    QTest::newRow("middle, two clicks") << 1 << false << "ICMP - a|ICMP - c";
    QTest::newRow("last, two clicks") << 2 << false << "ICMP - a|ICMP - b";
    QTest::newRow("middle, double click") << 1 << true << "ICMP - a|ICMP - c";
  }
  void delete_twice_deletes_once() {
    QFETCH(int, row);
    QFETCH(bool, double_click);
    QFETCH(QString, left);
    WriteSettings(
        "check_addr_count = 3\ncheck_addr_0 = \"ICMP - a\"\ncheck_addr_1 = \"ICMP - b\"\n"
        "check_addr_2 = \"ICMP - c\"\n");
    auto w = Open();
    // The address page has to be shown, so that the list is laid out and the entry's rectangle
    // below is a real place to click.
    Find<QListWidget>(*w, "lb_pages")->setCurrentRow(1);
    auto* list = Find<QListWidget>(*w, "lb_check_addr_list");
    // An item view receives its mouse events in its viewport, and visualItemRect is given in the
    // viewport's coordinates.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
    // Makes sure the click chose the entry; otherwise the deletes would do nothing and the test
    // would fail for the wrong reason.
    QCOMPARE(list->selectedItems().size(), 1);
    auto* del = Find<QPushButton>(*w, "bt_check_addr_del");
    if (double_click) {
      // Through the window system's side: press, release, press, release.
      QVERIFY(QTest::qWaitForWindowExposed(w.get()));
      // The events are sent to the native window, so the button's centre is mapped to window
      // coordinates.
      QTest::mouseDClick(w->windowHandle(), Qt::LeftButton, {},
                         del->mapTo(w.get(), del->rect().center()));
    } else {
      QTest::mouseClick(del, Qt::LeftButton);
      QTest::mouseClick(del, Qt::LeftButton);
    }
    QCOMPARE(Value(*w, "lb_check_addr_list"), left);
    QCOMPARE(list->selectedItems().size(), 0);
    Click(*w, "bt_save");
    // Three entries less one: the stored count confirms that the second click did not count
    // either.
    QCOMPARE(StoredInt("check_addr_count"), 2);
  }

  void add_check_addresses() {
    auto w = Open();
    Click(*w, "bt_check_addr_add");  // empty text: the bare prefix
    SetText(*w, "ed_check_addr_new", "192.0.2.1");
    Click(*w, "bt_check_addr_add");
    Click(*w, "bt_check_addr_add");  // duplicates are not refused
    Click(*w, "rb_check_proto_http");
    Click(*w, "bt_check_addr_add");
    // Without a settings file the list starts with the default entry. Four clicks append four
    // entries in order, the prefix following the protocol chosen at each click.
    QCOMPARE(Value(*w, "lb_check_addr_list"),
             "HTTP - detectportal.firefox.com/success.txt|ICMP - |ICMP - 192.0.2.1|"
             "ICMP - 192.0.2.1|HTTP - 192.0.2.1");
    // Adding leaves the typed address in place, which is why repeated clicks above add it again.
    QCOMPARE(Value(*w, "ed_check_addr_new"), "192.0.2.1");
  }

  // A file this user may not write: the first value's error, nothing lost.
  void read_only_settings_file() {
    const QByteArray text = "# mine\ncheck_ok_period_s = 600\n";
    WriteSettings(text);
    ::chmod(QFile::encodeName(settings_).constData(), 0444);
    ::chmod(QFile::encodeName(dir_->path()).constData(), 0555);
    // Root passes permission checks; a file system identity of "nobody"
    // makes this thread's file accesses a plain user's again.
    const bool root = ::geteuid() == 0;
    // Opened before the identity changes, so the save alone runs as the plain user.
    auto w = Open();
    if (root) ::setfsuid(65534);
    Click(*w, "bt_save");
    // The identity must be back before the next chmod, which needs the folder's owner. Writing is
    // then allowed again, so the temporary folder can be removed.
    if (root) ::setfsuid(0);
    ::chmod(QFile::encodeName(dir_->path()).constData(), 0755);
    // One box although all the values would fail: the save ends at the first that cannot be
    // written.
    QCOMPARE(messages_.size(), size_t{1});
    QCOMPARE(messages_[0].icon, Message::Icon::kError);
    QCOMPARE(messages_[0].caption, vyr::kApplicationTitle);
    QVERIFY2(messages_[0].text.startsWith("Failed to set data for 'connection_need_dial'\n"),
             qPrintable(messages_[0].text));
    QVERIFY2(
        messages_[0].text.contains(settings_) && messages_[0].text.contains("Permission denied"),
        qPrintable(messages_[0].text));
    // Compared byte for byte: the failed save has neither cut the file short nor rewritten it.
    QCOMPARE(ReadSettings(), text);
  }

  void about_box() {
    auto w = Open();
    Find<QMenu>(*w, "N3")->actions().first()->trigger();
    QCOMPARE(messages_.size(), size_t{1});
    QCOMPARE(messages_[0].caption, "О программе");
    QCOMPARE(messages_[0].icon, Message::Icon::kInformation);
    const QStringList lines = messages_[0].text.split('\n');
    // Title, empty line and version are fixed; what follows them in the box is not compared.
    QCOMPARE(lines.mid(0, 3),
             (QStringList{"Конфигурация сторожевого таймера VYR Lumo", "", "Версия A0.7"}));
  }

  void test_menu_switch_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("shown");
    // The switch's rules are the logic's; here the menu follows them.
    QTest::newRow("none") << QStringList{"vyr_lumo_config"} << false;
    QTest::newRow("/em") << QStringList{"vyr_lumo_config", "/em"} << true;
  }
  void test_menu_switch() {
    QFETCH(QStringList, args);
    QFETCH(bool, shown);
    auto w = Open(args);
    QMenu* menu = Find<QMenu>(*w, "N_f_k");
    // The menu's entry in the bar is asked, because the menu widget itself is a popup and not
    // visible until opened.
    QCOMPARE(menu->menuAction()->isVisible(), shown);
    QCOMPARE(menu->title(), "Функциональный контроль");
    // The five items exist with and without the switch; it decides whether the menu is shown.
    QCOMPARE(menu->actions().size(), 5);
  }

  void page_switch_shows_one_panel() {
    auto w = Open();
    // In the order of the page list, so panels[page] is the panel expected for that row.
    const char* panels[] = {"pn_alg_params", "pn_serv_addr",       "pn_port_params",
                            "pn_log_params", "pn_program_control", "pn_other_params"};
    auto* pages = Find<QListWidget>(*w, "lb_pages");
    // Collects all panels not hidden, so a second panel left showing under the right one is
    // noticed as well.
    auto shown = [&] {
      QStringList names;
      for (const char* p : panels) {
        if (!Find<QWidget>(*w, p)->isHidden()) names << p;
      }
      return names;
    };
    // Nothing is selected at the start, though the first panel already shows.
    QCOMPARE(pages->selectedItems().size(), 0);
    QCOMPARE(shown(), QStringList{"pn_alg_params"});
    QTimer* timer = w->findChild<QTimer*>("tm_other_params_update");
    // Starts on page 5, leaves it, returns and chooses it twice in a row, so the timer is seen
    // starting, stopping and starting again.
    for (int page : {5, 1, 2, 3, 4, 5, 5, 0}) {
      // Home moves to row 0 first. Without it the second 5 in a row would be no change of row, no
      // signal would come and the handler would not run.
      QTest::keyClick(pages, Qt::Key_Home);
      pages->setCurrentRow(page);
      QCOMPARE(shown(), QStringList{panels[page]});
      QCOMPARE(timer->isActive(), page == 5);
    }
    pages->setCurrentRow(5);
    for (QWidget* c : Find<QWidget>(*w, "pn_other_params")->findChildren<QWidget*>()) {
      // No tools are given here, so nothing fills the page: its controls stay disabled, apart from
      // the status label.
      QCOMPARE(c->isEnabled(), c->objectName() == "lb_oth_params_stat");
    }
  }

  // The board's side answers the page switch, the page's controls, the
  // auto-search button and the test menu; without it they are disabled.
  void device_tools_seam() {
    {
      auto w = Open({"vyr_lumo_config", "/em"});
      QVERIFY(!Find<QPushButton>(*w, "bt_autosearch_vyr_port")->isEnabled());
      // The actions exist without tools but cannot be triggered.
      for (QAction* a : Find<QMenu>(*w, "N_f_k")->actions()) QVERIFY(!a->isEnabled());
    }
    QStringList calls;
    // The list is captured by reference and declared before the window below, so it is destroyed
    // after it.
    tools_ = [&calls](vyr::window::MainWindowLogic&) {
      return std::make_unique<RecordingTools>(&calls);
    };
    auto w = Open({"vyr_lumo_config", "/em"});
    auto* pages = Find<QListWidget>(*w, "lb_pages");
    pages->setCurrentRow(5);
    // Waits for the timer's first tick, due about 500 ms after the page is entered.
    QTRY_VERIFY(calls.contains("tick"));
    // The recorder shows no board values, so the test enables the control itself; a disabled one
    // would ignore the click.
    Find<QPushButton>(*w, "bt_oth_params_save")->setEnabled(true);
    Click(*w, "bt_oth_params_save");
    Find<QCheckBox>(*w, "cb_oth_params_start_timer_after_pwr_on_en")->setEnabled(true);
    Click(*w, "cb_oth_params_start_timer_after_pwr_on_en");
    // Triggers the five items in menu order, which gives the commands 0 to 4.
    for (QAction* a : Find<QMenu>(*w, "N_f_k")->actions()) a->trigger();
    pages->setCurrentRow(2);
    Click(*w, "bt_autosearch_vyr_port");
    // Holds as long as the steps after the first tick take less than the timer's 500 ms; a tick
    // between two later calls would be an entry of its own.
    QCOMPARE(calls, (QStringList{"entered", "tick", "write", "auto start", "0", "1", "2", "3", "4",
                                 "left", "search"}));
    QVERIFY(!w->findChild<QTimer*>("tm_other_params_update")->isActive());
  }

  void log_file_dialog() {
    auto w = Open();
    const QString chosen = dir_->filePath("chosen.txt");
    QStringList seen;
    // Answers the dialog once it runs modally.
    auto answer = [&](bool accept) {
      // The click below does not return while the dialog is open, so the answer has to come from a
      // timer running in the dialog's own event loop.
      auto* poll = new QTimer(w.get());
      QObject::connect(poll, &QTimer::timeout, [&, poll, accept] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // The dialog is not up yet; the next poll, 10 ms later, looks again.
        if (d == nullptr) return;
        // Stopped before the dialog is answered, so one poll answers one dialog and does not meet
        // the next.
        poll->stop();
        poll->deleteLater();
        seen << d->objectName() << d->windowTitle() << d->selectedFiles().value(0)
             << d->nameFilters().join(';') << d->defaultSuffix();
        if (accept) {
          d->selectFile(chosen);
          // QFileDialog makes accept protected; through its base class QDialog it is public.
          static_cast<QDialog*>(d)->accept();
        } else {
          d->reject();
        }
      });
      poll->start(10);
      Click(*w, "bt_log_file_path");
    };
    answer(true);
    QCOMPARE(seen, (QStringList{"sd_log_file_path", "Путь к файлу журнала", "/var/log/vyr_log.txt",
                                "Text (*.txt)", "txt"}));
    QCOMPARE(Value(*w, "ed_log_file_path"), chosen);
    seen.clear();
    SetText(*w, "ed_log_file_path", "typed");
    answer(false);  // cancel changes nothing; the last choice is proposed
    // Element 2 of the record is the proposed file. It is the earlier choice and not "typed", so
    // the proposal does not follow the edit's text.
    QCOMPARE(seen.value(2), chosen);
    QCOMPARE(Value(*w, "ed_log_file_path"), "typed");
  }

  void no_dialup_entries() {
    // Has to come before Open, as the names are read while the window is being filled.
    dialup_.clear();
    auto w = Open();
    QCOMPARE(Find<QComboBox>(*w, "cb_connection_name")->count(), 0);
    QCOMPARE(Value(*w, "cb_connection_name"), "");
  }

  // A first save on a missing file, or one that lacks values, writes what
  // the daemon uses without it: compared value by value through the daemon's
  // own loader.
  void first_save_writes_the_daemons_defaults_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("no file") << QByteArray();
    QTest::newRow("empty file") << QByteArray("# nothing yet\n");
    // These values differ from a fresh save's only if the file is ignored, so the row checks that
    // stored and default values mix correctly.
    QTest::newRow("some values") << QByteArray("check_ok_period_s = 300\nreset_comp = 1\n");
  }
  void first_save_writes_the_daemons_defaults() {
    QFETCH(QByteArray, file);
    if (!file.isEmpty()) WriteSettings(file);
    std::vector<std::string> problems;
    // Taken before the window exists, so it is the daemon's view of the untouched file.
    const vyr::TParamRec before = vyr::LoadSettings(settings_.toStdString(), &problems);
    auto w = Open();
    QCOMPARE(Value(*w, "cb_connection_name"), QString());
    Click(*w, "bt_save");
    QCOMPARE(messages_.size(), size_t{0});
    const vyr::TParamRec after = vyr::LoadSettings(settings_.toStdString(), &problems);
    // The single fields are compared first so that a failure names the one that differs; the whole
    // record is compared after them.
    QCOMPARE(after.connection_name, before.connection_name);
    QCOMPARE(after.check_addr_count, before.check_addr_count);
    QCOMPARE(after.check_addr[0], before.check_addr[0]);
    QCOMPARE(after.log_file_path, before.log_file_path);
    QCOMPARE(after.log_file_max_size, before.log_file_max_size);
    QCOMPARE(after.vyr_com_port, before.vyr_com_port);
    QVERIFY(after == before);
    // Without this check a save that wrote nothing would pass, since the loader gives the same
    // defaults either way.
    QVERIFY(Store().HasValue("check_addr_count"));
  }

  // A port that is not there now stays the choice, marked as absent: a save
  // keeps it, and so does a fresh list of ports without it.
  void absent_port_is_kept() {
    WriteSettings("vyr_com_port = \"COM9\"\n");
    auto w = Open();
    auto* box = Find<QComboBox>(*w, "cb_vyr_com_port");
    QCOMPARE(box->currentText(), "COM9 (нет в системе)");
    QCOMPARE(w->selected_port(), "COM9");
    QCOMPARE(w->ListedPorts(), (QStringList{"COM3", "COM4", "COM7"}));
    Click(*w, "bt_save");
    // The name alone is stored, without the mark that the entry's text carries.
    QCOMPARE(StoredText("vyr_com_port"), "COM9");

    // A listed port chosen, then unplugged.
    box->setCurrentIndex(box->findText("COM4"));
    QCOMPARE(w->selected_port(), "COM4");
    // Removing the link stands for unplugging the port; the box learns of it at the next
    // GetComPortList.
    QVERIFY(QFile::remove(dir_->filePath("ports/COM4")));
    w->GetComPortList();
    QCOMPARE(box->currentText(), "COM4 (нет в системе)");
    QCOMPARE(w->ListedPorts(), (QStringList{"COM3", "COM7"}));
    // COM3 and COM7 are listed and COM4 is kept as the absent choice. COM9 has gone from the box,
    // as it is neither listed nor chosen any more.
    QCOMPARE(box->count(), 3);
    Click(*w, "bt_save");
    QCOMPARE(StoredText("vyr_com_port"), "COM4");
  }

  // Every label of the window shows its text as it is: texts from the
  // board, the settings file and the system are never read as markup.
  void labels_show_plain_text() {
    auto w = Open({"vyr_lumo_config", "/em"});
    const QList<QLabel*> labels = w->findChildren<QLabel*>();
    // Guards against a search that finds few or no labels, with which the loop would pass without
    // checking much.
    QVERIFY(labels.size() > 30);
    for (QLabel* l : labels)
      QVERIFY2(l->textFormat() == Qt::PlainText, qPrintable(l->objectName()));
  }

  // A message box shows its text as it is and is wide enough for its caption.
  void message_box_text_and_caption() {
    auto w = Open();
    // Read as markup this would be an image tag and its characters would not be shown.
    const QString text = "<img src=\"/nonexistent\">";
    auto box =
        vyr::MakeMessageBox(w.get(), {Message::Icon::kWarning, vyr::kApplicationTitle, text});
    box->show();
    // The object name Qt itself gives to a message box's text label.
    auto* label = box->findChild<QLabel*>("qt_msgbox_label");
    QVERIFY(label != nullptr);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->text(), text);
    // Bold stands in for the title bar's font, which the test cannot ask for.
    QFont bold = box->font();
    bold.setBold(true);
    // A title bar's text beside its icon and three buttons.
    const int caption = QFontMetrics(bold).horizontalAdvance(vyr::kApplicationTitle);
    // Three places of 32 pixels make 96: a caption 200 pixels wide needs a box of at least 296.
    QVERIFY2(box->width() >= caption + 3 * 32,
             qPrintable(QStringLiteral("%1 < %2").arg(box->width()).arg(caption + 96)));
  }

  // Qt's own texts are Russian: the standard buttons, the file dialog, the
  // edit fields' menus.
  void qt_texts_are_russian() {
    if (!vyr::InstallQtRussian()) {
      QSKIP("Qt's Russian translations are not installed (Debian package qt6-translations-l10n)");
    }
    auto w = Open();
    // createStandardContextMenu leaves the menu to the caller to delete, hence the unique_ptr.
    std::unique_ptr<QMenu> menu(
        Find<QLineEdit>(*w, "ed_log_file_path")->createStandardContextMenu());
    QStringList items;
    // The ampersand that marks a shortcut letter is removed, as it may stand anywhere in the word.
    for (QAction* a : menu->actions()) items << a->text().remove('&');
    QVERIFY2(items.join('|').contains("Копировать"), qPrintable(items.join('|')));
    auto box = vyr::MakeMessageBox(w.get(), {Message::Icon::kNone, "x", "y"});
    box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    QCOMPARE(box->button(QMessageBox::Cancel)->text().remove('&'), "Отмена");
    QFileDialog& dialog = w->sd_log_file_path();
    // Makes Qt build the dialog from its own widgets, so that a button box is there to be found.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    QVERIFY(buttons != nullptr);
    QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text().remove('&'), "Отмена");
  }

  // A close that waits for the daemon says so, with a busy cursor, and goes
  // on painting; at the bound it tells that the daemon's state is unknown
  // and how to look at it.
  void close_shows_the_wait_data() {
    // Each row names the call that hangs, the state the unit stays in and the text the wait must
    // show.
    QTest::addColumn<QString>("hang");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("shown");
    QTest::newRow("stop hangs") << "StopUnit"
                                << "deactivating"
                                << "Ожидание остановки службы vyr_lumo_service…";
    QTest::newRow("start hangs") << "StartUnit"
                                 << "activating"
                                 << "Запуск службы vyr_lumo_service…";
  }
  void close_shows_the_wait() {
    QFETCH(QString, hang);
    QFETCH(QString, state);
    QFETCH(QString, shown);
    // A private bus with a fake systemd: the test neither needs nor touches the machine's own
    // services.
    vyr::test::TestBus bus;
    QString why;
    if (!bus.Start(&why)) QSKIP(qPrintable(why));
    if (!bus.StartFakeSystemd(kUnit, "active", &why)) QSKIP(qPrintable(why));
    QCOMPARE(bus.HangUnitMethod(hang, kUnit, state), QString());
    auto control =
        std::make_shared<vyr::ServiceControl>(vyr::kDaemonServiceName, bus.address().toStdString());
    // Bounds the wait to 1.5 seconds, well past the 300 ms after which the box appears, so the box
    // is seen without a long test.
    control->set_wait_bound_ms(1500);
    service_ = control;
    auto w = Open();
    // Waits for the background stop to get as far as it can. With StartUnit hanging the stop
    // itself succeeds; with StopUnit hanging the unit stays pending. Closing sooner could show
    // another text.
    if (hang == "StartUnit") {
      QTRY_COMPARE_WITH_TIMEOUT(control->QueryState(), vyr::ServiceState::kStopped, 10000);
    } else {
      QTRY_COMPARE_WITH_TIMEOUT(control->QueryState(), vyr::ServiceState::kPending, 10000);
    }
    QStringList seen;
    bool busy = false;
    QTimer poll;
    // Runs inside the event loop of the close, which is the one chance to see the box, as close()
    // returns after it has gone.
    connect(&poll, &QTimer::timeout, [&] {
      auto* d = w->findChild<QProgressDialog*>("service_wait");
      if (d != nullptr && d->isVisible() && !seen.contains(d->labelText())) seen << d->labelText();
      busy = busy || (QApplication::overrideCursor() != nullptr &&
                      QApplication::overrideCursor()->shape() == Qt::WaitCursor);
    });
    poll.start(20);
    // Blocks until the bound is reached and the warning has been recorded.
    w->close();
    poll.stop();
    // One text in each row: the box did not pass through another message on the way.
    QCOMPARE(seen, QStringList{shown});
    QVERIFY(busy);
    // The wait cursor was taken back, so pushes and pops are balanced.
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QCOMPARE(messages_.size(), size_t{1});
    QCOMPARE(messages_[0].icon, Message::Icon::kWarning);
    QCOMPARE(messages_[0].caption, vyr::kApplicationTitle);
    QVERIFY2(messages_[0].text.contains("состояние неизвестно") &&
                 messages_[0].text.endsWith("systemctl status vyr_lumo_service"),
             qPrintable(messages_[0].text));
  }

  // The daemon stopped in the background when the window shows, and
  // started again at close because this window stopped it.
  void service_stopped_while_open() {
    vyr::test::TestBus bus;
    QString why;
    if (!bus.Start(&why)) QSKIP(qPrintable(why));
    if (!bus.StartFakeSystemd(kUnit, "inactive", &why)) QSKIP(qPrintable(why));
    auto set_state = [&](const QString& state) {
      // An empty string from the bus helper means success; anything else is the error's text.
      QCOMPARE(bus.SetUnitState(kUnit, state), QString());
    };
    auto control =
        std::make_shared<vyr::ServiceControl>(vyr::kDaemonServiceName, bus.address().toStdString());
    service_ = control;

    set_state("active");
    {
      auto w = Open();
      // The stop runs in the background after the window shows, so the test waits for it before
      // closing.
      QTRY_COMPARE_WITH_TIMEOUT(control->QueryState(), vyr::ServiceState::kStopped, 10000);
      w->close();
      QVERIFY(w->service_stopped_by_config());
      // No waiting is needed here: close() returns once the daemon has been started again.
      QCOMPARE(control->QueryState(), vyr::ServiceState::kRunning);
    }
    // Stopped when the window opens: not started at close.
    set_state("inactive");
    {
      auto w = Open();
      w->close();
      QCOMPARE(control->QueryState(), vyr::ServiceState::kStopped);
    }
    // Started by someone else while the window was open: left alone.
    set_state("active");
    {
      auto w = Open();
      QTRY_COMPARE_WITH_TIMEOUT(control->QueryState(), vyr::ServiceState::kStopped, 10000);
      // Sets the unit running behind the window's back, after the window's own stop has been seen
      // to finish.
      set_state("active");
      w->close();
      QCOMPARE(control->QueryState(), vyr::ServiceState::kRunning);
    }
    // Left stopped by a window or tool that has gone since: this window
    // takes the stop over and starts the daemon at close.
    QTemporaryDir runtime;
    const std::string record = runtime.filePath("vyr_lumo_service.stopped").toStdString();
    // The same control object is changed, so the window opened below uses the record; the windows
    // above ran without one.
    control->set_stop_record(vyr::ServiceStopRecord(record));
    // Forking and reaping a child gives a process number that was real and belongs to no running
    // process now.
    const pid_t gone = fork();
    // _exit skips exit handlers and destructors, which in the child would act on copies of this
    // process's Qt objects.
    if (gone == 0) _exit(0);
    // Until it is waited for, the ended child stays as a zombie and its number would still exist.
    waitpid(gone, nullptr, 0);
    {
      QFile file(QString::fromStdString(record));
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(QByteArray::number(gone) + " 1\n");
    }
    set_state("inactive");
    {
      auto w = Open();
      w->close();
      // True although the daemon was already stopped when this window opened: taking over the
      // recorded stop counts as its own.
      QVERIFY(w->service_stopped_by_config());
      QCOMPARE(control->QueryState(), vyr::ServiceState::kRunning);
      // The record is removed after the restart, so a later window does not take over a stop that
      // is over.
      QVERIFY(!QFile::exists(QString::fromStdString(record)));
    }
  }
};

// Provides main with a QApplication and runs the private slots. The moc output is included below
// because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(MainFormTest)
#include "mainform_test.moc"
