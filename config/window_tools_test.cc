// The board's tools through the real window (offscreen), against simulated
// boards: the page of timing parameters, the test menu and auto-search.
#include "config/logic/window_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <thread>

#include "config/mainform.h"
#include "device_link/port_list.h"
#include "platform/settings_store.h"
#include "tests/support/linux/board_ports.h"

namespace vyr::config {
namespace {

using test::milliseconds;

// Runs the real Tmainform against simulated boards whose ports live in the test's own folder. A
// test first starts its boards or silent ports, then calls Open(), then works the widgets by their
// object names and waits, with the event loop running, for what the page or the board's log shows.
// Ports made before Open() can be chosen at once; one made later gets into the list when an
// auto-search is started. Everything the window is given from outside (arguments, settings file,
// port list, message box, device tools) goes in through WindowEnv.
class WindowToolsTest : public test::BoardPortsTest {
 protected:
  /// Opens the window (with the test menu) over the port folder.
  void Open() {
    WindowEnv env;
    // The second argument is what the test menu depends on; TestMenuItemReachesTheBoard checks
    // that the menu is visible.
    env.arguments = {QStringLiteral("vyr_lumo_config"), QStringLiteral("/em")};
    env.settings_path = QString::fromStdString(settings_);
    // Local copies, captured by value below: the window keeps the callable after Open() has
    // returned, when a reference to no_tty would dangle.
    const std::string ports = ports_, no_tty = dir_ / "no_tty_class";
    env.list_ports = [ports, no_tty] { return ListPortsIn(ports, no_tty); };
    env.list_dialup_entries = [] { return QStringList(); };
    // Messages are collected instead of shown, so a click that leads to one returns to the test at
    // once and no box waits for an answer.
    env.show_message = [this](QWidget*, const Message& m) { messages_.push_back(m); };
    // The window owns the tools and the test keeps a plain pointer to look into them. The pointer
    // is taken before the unique_ptr is handed over, and it is good until window_ is reset.
    env.device_tools = [this](window::MainWindowLogic& w) {
      auto tools = std::make_unique<WindowDeviceTools>(w, settings_);
      tools_ = tools.get();
      return tools;
    };
    window_ = std::make_unique<Tmainform>(std::move(env));
    window_->show();
  }

  void TearDown() override {
    // The window goes first: its callbacks capture this fixture, and its tools may still be using
    // a port that the base class looks after. From here on tools_ dangles.
    window_.reset();
    test::BoardPortsTest::TearDown();
  }

  // A name that is not found is recorded as a failure and comes back as null. The callers use the
  // result without looking, so pass names and widget types that the window really has.
  template <typename W>
  W* Find(const char* name) {
    W* w = window_->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString Text(const char* name) {
    // Looked up directly and not through Find(), which would record a failure for each label. A
    // name that is neither an edit field nor a label is still reported by the Find() below.
    if (auto* e = window_->findChild<QLineEdit*>(QString::fromLatin1(name))) return e->text();
    return Find<QLabel>(name)->text();
  }
  void ChoosePort(const char* port) {
    auto* box = Find<QComboBox>("cb_vyr_com_port");
    // The text has to match a list entry exactly. For a port not in the list findText() gives -1,
    // which leaves the box with no choice at all, so the port must be there before the window
    // fills its list.
    box->setCurrentIndex(box->findText(QString::fromLatin1(port)));
  }
  // Choosing the row that is already current emits no change signal, so this cannot enter the same
  // page twice in a row.
  void ChoosePage(int index) { Find<QListWidget>("lb_pages")->setCurrentRow(index); }
  bool WaitFor(const std::function<bool()>& condition, int ms = 10000) {
    // qWaitFor() processes events between its looks at the condition, so the window's timers and
    // queued calls go on running meanwhile. A plain sleep would stop the page from ever changing.
    return QTest::qWaitFor(condition, ms);
  }
  bool WaitText(const char* name, const QString& text, int ms = 10000) {
    return WaitFor([&] { return Text(name) == text; }, ms);
  }
  /// Opens the window on page 5 with the board on COM3 and waits for the fill.
  void OpenFilled(std::vector<std::string> board_options = {}) {
    StartBoard("COM3", std::move(board_options));
    Open();
    ChoosePort("COM3");
    ChoosePage(5);
    // The write button is enabled only once a supported board's values are in the page, so it
    // stands for "filled". A failed ASSERT leaves just this helper; the calling test goes on with
    // its next line.
    ASSERT_TRUE(WaitFor([&] { return Find<QPushButton>("bt_oth_params_save")->isEnabled(); }));
  }
  void Trigger(const char* action) { Find<QAction>(action)->trigger(); }
  /// Waits until the page's timer has ticked twice more: whatever a read
  /// the board had sent by now would do to the page, a tick has done.
  bool TwoMoreTicks() {
    int ticks = 0;
    auto* timer = Find<QTimer>("tm_other_params_update");
    // Connected after the window's own handler, so it counts handled ticks.
    const auto counting = QObject::connect(timer, &QTimer::timeout, [&] { ++ticks; });
    // False after the default wait if the timer is not running, as it is not once the page has
    // been left.
    const bool ticked = WaitFor([&] { return ticks >= 2; });
    // The lambda refers to the local ticks, so the connection must be gone before this function
    // returns; the timer lives on and would write to a dead variable.
    QObject::disconnect(counting);
    return ticked;
  }
  // isEnabled() is false also when a parent widget is disabled, so true means that the user can
  // really reach the control.
  bool Enabled(const char* name) { return Find<QWidget>(name)->isEnabled(); }

  std::unique_ptr<Tmainform> window_;
  // Null until the window has called the factory given to it in Open().
  WindowDeviceTools* tools_ = nullptr;
  // Grows through the whole test; a test that counts messages per step clears it itself.
  std::vector<Message> messages_;
};

const QString kConnecting = QStringLiteral("Соединение со сторожевым таймером через порт COM3");

TEST_F(WindowToolsTest, WaitingPageNamesThePortAndKeepsTheControlsDisabled) {
  StartBoard("COM3", {"--silent"});
  Open();
  ChoosePort("COM3");
  ChoosePage(5);
  ASSERT_TRUE(WaitText("lb_oth_params_stat", kConnecting));
  EXPECT_FALSE(Enabled("ed_oth_params_vyr_period"));
  EXPECT_FALSE(Enabled("bt_oth_params_save"));
  // The page must keep polling while it waits: an answer that comes later reaches the controls
  // through this timer.
  EXPECT_TRUE(Find<QTimer>("tm_other_params_update")->isActive());
}

TEST_F(WindowToolsTest, SupportedBoardFillsThePageOnceAndLaterReadsKeepTypedValues) {
  OpenFilled({"--watchdog-period", "600", "--modem-width", "10", "--pc-width", "100",
              "--start-delay", "300", "--with-pc", "1"});
  ASSERT_TRUE(WaitText("ed_oth_params_vyr_period", "600"));
  EXPECT_EQ(Text("ed_oth_params_modem_reset_width"), "10");
  // The board counts this width in steps of 30 ms and the page shows milliseconds: 100 steps are
  // 3000. The modem's width above is shown as the board has it, 10 for 10.
  EXPECT_EQ(Text("ed_oth_params_pc_reset_width"), "3000");
  EXPECT_EQ(Text("ed_oth_params_start_timer_after_pwr_on"), "300");
  EXPECT_TRUE(Find<QCheckBox>("cb_oth_params_modem_reset_with_pc_en")->isChecked());
  EXPECT_TRUE(Find<QCheckBox>("cb_oth_params_start_timer_after_pwr_on_en")->isChecked());
  EXPECT_TRUE(Enabled("ed_oth_params_start_timer_after_pwr_on"));
  EXPECT_EQ(Text("lb_oth_params_stat"), "");
  // Typed but not saved, so the board still holds 600: a later read that filled the page again
  // would show up as 600 in place of 77.
  Find<QLineEdit>("ed_oth_params_vyr_period")->setText("77");
  const int reads = BoardCount("COM3", "rx CMD_READ_PARAMS");
  // Three more reads have to arrive at the board after the typing; the two ticks that follow give
  // the page its chance to act on them.
  ASSERT_TRUE(WaitFor([&] { return BoardCount("COM3", "rx CMD_READ_PARAMS") >= reads + 3; }));
  ASSERT_TRUE(TwoMoreTicks());
  EXPECT_EQ(Text("ed_oth_params_vyr_period"), "77");
}

// The rule is the page logic's (control_thread_test); here the window shows
// its outcome.
TEST_F(WindowToolsTest, BoardWhoseReadsDisagreeFillsNothingAndTheWriteStaysDisabled) {
  StartBoard("COM3", {"--noisy-reads", "1"});
  Open();
  ChoosePort("COM3");
  ChoosePage(5);
  ASSERT_TRUE(WaitText("lb_oth_params_stat",
                       QStringLiteral("Ответы сторожевого таймера на порту COM3 не совпадают")));
  // The checks below expect that nothing happens, and they would pass trivially if made too early.
  // The ticks make sure that the page had time to do the wrong thing.
  ASSERT_TRUE(TwoMoreTicks());
  EXPECT_FALSE(Enabled("bt_oth_params_save"));
  EXPECT_FALSE(Enabled("ed_oth_params_vyr_period"));
  EXPECT_EQ(Text("ed_oth_params_vyr_period"), "");
}

TEST_F(WindowToolsTest, NoAutomaticStartShowsZeroWithTheDelayDisabled) {
  // With no options the simulated board has period 180 and start delay 0. A delay of 0 means no
  // automatic start, so the box is unchecked and the delay's field and labels are disabled.
  OpenFilled();
  ASSERT_TRUE(WaitText("ed_oth_params_vyr_period", "180"));
  EXPECT_FALSE(Find<QCheckBox>("cb_oth_params_start_timer_after_pwr_on_en")->isChecked());
  EXPECT_EQ(Text("ed_oth_params_start_timer_after_pwr_on"), "0");
  EXPECT_FALSE(Enabled("ed_oth_params_start_timer_after_pwr_on"));
  EXPECT_FALSE(Enabled("lb_oth_params_start_timer_after_pwr_on_label"));
  // Clicked near the left edge on purpose: a check box takes clicks only on its indicator and
  // text, and the default point, the widget's centre, can lie beyond both.
  QTest::mouseClick(Find<QCheckBox>("cb_oth_params_start_timer_after_pwr_on_en"), Qt::LeftButton,
                    {}, QPoint(5, 5));
  EXPECT_TRUE(Enabled("ed_oth_params_start_timer_after_pwr_on"));
  EXPECT_TRUE(Enabled("lb_oth_params_start_timer_after_pwr_on_units_label"));
}

TEST_F(WindowToolsTest, UnsupportedVersionIsNamedAndTheControlsStayDisabled) {
  StartBoard("COM3", {"--unsupported-version"});
  Open();
  ChoosePort("COM3");
  ChoosePage(5);
  ASSERT_TRUE(WaitText("lb_oth_params_stat",
                       "Сторожевой таймер на порту COM3 не поддерживается конфигуратором"));
  const int reads = BoardCount("COM3", "rx CMD_READ_PARAMS");
  // The board goes on being read although it is not supported, so the controls must stay disabled
  // through later reads too, not only after the one that set the status.
  ASSERT_TRUE(WaitFor([&] { return BoardCount("COM3", "rx CMD_READ_PARAMS") >= reads + 2; }));
  ASSERT_TRUE(TwoMoreTicks());
  EXPECT_FALSE(Enabled("bt_oth_params_save"));
  EXPECT_FALSE(Enabled("ed_oth_params_vyr_period"));
  EXPECT_EQ(Text("ed_oth_params_vyr_period"), "");
}

TEST_F(WindowToolsTest, KestrovaBoardNeverConnects) {
  StartBoard("COM3", {"--model", "kestrova"});
  Open();
  ChoosePort("COM3");
  ChoosePage(5);
  // A second identification reply shows that the first was not accepted and that the program asked
  // again, so "connecting" below is a lasting state and not just the start.
  ASSERT_TRUE(BoardHas("COM3", "tx ident VYR Kestrova", milliseconds(8000), 2));
  ASSERT_TRUE(TwoMoreTicks());
  EXPECT_EQ(Text("lb_oth_params_stat"), kConnecting);
  EXPECT_FALSE(Enabled("bt_oth_params_save"));
  EXPECT_EQ(BoardCount("COM3", "rx CMD_READ_PARAMS"), 0);
  ChoosePage(0);
  EXPECT_TRUE(PortFree("COM3"));
}

TEST_F(WindowToolsTest, WriteGoesToTheBoardAndIsReadBackOnTheNextVisit) {
  OpenFilled({"--params-file", dir_ / "board.params"});
  ASSERT_TRUE(WaitText("ed_oth_params_vyr_period", "180"));
  Find<QLineEdit>("ed_oth_params_vyr_period")->setText("90");
  Find<QLineEdit>("ed_oth_params_pc_reset_width")->setText("45");
  Find<QCheckBox>("cb_oth_params_start_timer_after_pwr_on_en")->setChecked(true);
  Find<QLineEdit>("ed_oth_params_start_timer_after_pwr_on")->setText("120");
  QTest::mouseClick(Find<QPushButton>("bt_oth_params_save"), Qt::LeftButton);
  EXPECT_TRUE(messages_.empty());
  SettingsStore store;
  ASSERT_TRUE(store.Open(settings_));
  // Looked at straight after the click, without a wait: the click itself stores the beacon period
  // that goes with the new period 90, before the board has confirmed anything.
  EXPECT_EQ(store.Read("life_beakon_period_ms")->integer, 30000);
  // The button stays disabled while the write is on its way, and is enabled again further down
  // once it is done.
  EXPECT_FALSE(Enabled("bt_oth_params_save"));
  // 45 ms is 1.5 steps of 30 ms and goes out rounded up, as pc_width=2. The modem width 5 and
  // with_pc=0 were not touched by the test: they are the values that the fill had put in the page.
  ASSERT_TRUE(BoardHas("COM3",
                       "rx CMD_WRITE_PARAMS start_delay=120 period=90 pc_width=2 "
                       "modem_width=5 with_pc=0"));
  ASSERT_TRUE(WaitFor([&] { return Enabled("bt_oth_params_save"); }));
  // The page shows what the board stored: 45 ms is two steps of 30 ms.
  ASSERT_TRUE(WaitText("ed_oth_params_pc_reset_width", "60"));
  EXPECT_EQ(Text("ed_oth_params_vyr_period"), "90");

  // Leaving page 5 ends its device thread and coming back makes a new one, which has to identify
  // and read the board anew.
  ChoosePage(2);
  ChoosePage(5);
  ASSERT_TRUE(WaitText("ed_oth_params_pc_reset_width", "60"));
  EXPECT_EQ(Text("ed_oth_params_vyr_period"), "90");
  EXPECT_EQ(Text("ed_oth_params_start_timer_after_pwr_on"), "120");
}

// The checks themselves are the parameter checks' (param_checks_test); here
// a refused entry is shown in the window's box and nothing is written.
TEST_F(WindowToolsTest, RefusedEntriesAreShownAndNothingIsWritten) {
  OpenFilled();
  ASSERT_TRUE(WaitText("ed_oth_params_vyr_period", "180"));
  // The first entry is a number outside the range, the second no number at all: its last character
  // is the letter O, not a zero.
  const struct {
    const char* period;
    QString message;
  } cases[] = {
      {"0", QStringLiteral("Параметр \"Период срабатывания сторожа программы\" выходит за "
                           "пределы допустимого диапазона.")},
      {"6O", QStringLiteral("Введено некорректное значение.")},
  };
  for (const auto& c : cases) {
    // Messages and settings are emptied for each case, so that neither a message nor a stored
    // value of the case before can decide this one.
    messages_.clear();
    test::WriteFile(settings_, "");
    Find<QLineEdit>("ed_oth_params_vyr_period")->setText(QString::fromLatin1(c.period));
    QTest::mouseClick(Find<QPushButton>("bt_oth_params_save"), Qt::LeftButton);
    ASSERT_EQ(messages_.size(), 1u) << c.period;
    EXPECT_EQ(messages_[0].text, c.message) << c.period;
    EXPECT_EQ(messages_[0].caption, "Error");
    EXPECT_EQ(messages_[0].icon, Message::Icon::kError);
    SettingsStore store;
    store.Open(settings_);
    EXPECT_FALSE(store.HasValue("life_beakon_period_ms"));
    // Nothing was asked of the device thread.
    EXPECT_FALSE(tools_->control_thread()->RequestPending());
    // Unlike after an accepted save, the button is not disabled, since no write was begun that
    // could enable it again.
    EXPECT_TRUE(Enabled("bt_oth_params_save"));
  }
  EXPECT_EQ(BoardCount("COM3", "rx CMD_WRITE_PARAMS"), 0);
}

TEST_F(WindowToolsTest, LeavingThePageEndsTheThreadAndChoosingItTwiceMakesOne) {
  OpenFilled();
  // Kept to check that a thread exists. It must not be used after the page is left, which destroys
  // the thread.
  const TVYRControlThread* first = tools_->control_thread();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(PortFree("COM3"));
  ChoosePage(4);
  // Checked without a wait: leaving the page returns only when the thread is gone and its port is
  // closed, so another page or program can take the port at once.
  EXPECT_EQ(tools_->control_thread(), nullptr);
  EXPECT_TRUE(PortFree("COM3"));
  ChoosePage(5);
  const TVYRControlThread* second = tools_->control_thread();
  ASSERT_NE(second, nullptr);
  // Lets the second visit get through its identification, so that the count at the end of the test
  // is complete.
  ASSERT_TRUE(WaitFor([&] { return Enabled("bt_oth_params_save"); }));
  // The page chosen once more while shown (a second click on its item).
  tools_->PageEntered();
  // The same pointer means that the running thread was kept. A restart would also show in the
  // count below as a third identification.
  EXPECT_EQ(tools_->control_thread(), second);
  ChoosePage(3);
  EXPECT_EQ(tools_->control_thread(), nullptr);
  EXPECT_FALSE(Find<QTimer>("tm_other_params_update")->isActive());
  EXPECT_TRUE(PortFree("COM3"));
  // Only one thread ever read the board at a time: one identification per visit.
  EXPECT_EQ(BoardCount("COM3", "rx CMD_IDENTIFY"), 2);
}

// Each command's way to the board is the board session's (its tests); the
// menu's items are wired to them in the window's own test.
TEST_F(WindowToolsTest, TestMenuItemReachesTheBoard) {
  OpenFilled();
  EXPECT_TRUE(Find<QMenu>("N_f_k")->menuAction()->isVisible());
  Trigger("N_timer_stop");
  EXPECT_TRUE(BoardHas("COM3", "rx CMD_TIMER_STOP"));
}

TEST_F(WindowToolsTest, MenuDoesNothingOffThePage) {
  StartBoard("COM3");
  Open();
  ChoosePort("COM3");
  Trigger("N_pc_reset");
  // Runs whatever the trigger may have queued, so that a late effect would be seen by the checks.
  QCoreApplication::processEvents();
  EXPECT_EQ(tools_->control_thread(), nullptr);
  // "rx " begins the log line of every command received, so zero means that the board was sent
  // nothing at all.
  EXPECT_EQ(BoardCount("COM3", "rx "), 0);
}

TEST_F(WindowToolsTest, AutoSearchFindsCom3AfterTryingCom4) {
  AddSilentPort("COM1");
  AddSilentPort("COM2");
  StartBoard("COM3");
  AddSilentPort("COM4");
  Open();
  ChoosePage(2);
  QTest::mouseClick(Find<QPushButton>("bt_autosearch_vyr_port"), Qt::LeftButton);
  // The silent COM4 is tried before COM3, and its status is gone once the search moves on. The two
  // waits therefore have to stand in this order.
  ASSERT_TRUE(WaitText("lb_port_aoutofind_stat", "Тест порта: COM4"));
  ASSERT_TRUE(WaitText("lb_port_aoutofind_stat", "COM3: Найдено устройство VYR Lumo v2.3.1"));
  EXPECT_EQ(Find<QComboBox>("cb_vyr_com_port")->currentText(), "COM3");
  EXPECT_EQ(window_->selected_port(), "COM3");
  // The result is shown before the search has quite ended. Its ports are sure to be closed only
  // when SearchRunning() is false, so this wait must come before the PortFree() checks.
  ASSERT_TRUE(WaitFor([&] { return !tools_->SearchRunning(); }));
  EXPECT_TRUE(PortFree("COM3"));
  EXPECT_TRUE(PortFree("COM4"));
  // The device thread then finds the board on the port found.
  ChoosePage(5);
  EXPECT_TRUE(WaitText("ed_oth_params_vyr_period", "180"));
}

TEST_F(WindowToolsTest, AutoSearchPassesOverCom1AndFindsKestrova) {
  StartBoard("COM1");
  Open();
  QTest::mouseClick(Find<QPushButton>("bt_autosearch_vyr_port"), Qt::LeftButton);
  ASSERT_TRUE(WaitText("lb_port_aoutofind_stat", "Устройство не найдено"));
  // A board that would answer sits on COM1, so "not found" alone could also mean a failed attempt.
  // The empty log shows that the port was passed over.
  EXPECT_EQ(BoardCount("COM1", "rx "), 0);

  // Made after the window was opened, so it can be found only because the click reads the port
  // list again. The search accepts this model, although the parameters page does not connect to
  // it.
  StartBoard("COM7", {"--model", "kestrova"});
  QTest::mouseClick(Find<QPushButton>("bt_autosearch_vyr_port"), Qt::LeftButton);
  ASSERT_TRUE(WaitText("lb_port_aoutofind_stat", "COM7: Найдено устройство VYR Kestrova v2.3.1"));
  EXPECT_EQ(Find<QComboBox>("cb_vyr_com_port")->currentText(), "COM7");
  ASSERT_TRUE(WaitFor([&] { return !tools_->SearchRunning(); }));
  EXPECT_TRUE(PortFree("COM7"));
}

TEST_F(WindowToolsTest, SecondClickRestartsTheSearchWithARefreshedList) {
  for (const char* port : {"COM3", "COM4", "COM5", "COM6"}) AddSilentPort(port);
  Open();
  auto* button = Find<QPushButton>("bt_autosearch_vyr_port");
  QTest::mouseClick(button, Qt::LeftButton);
  // Catches the first search in the middle, with COM5 in hand, so that the second click has
  // something to interrupt.
  ASSERT_TRUE(WaitText("lb_port_aoutofind_stat", "Тест порта: COM5"));
  StartBoard("COM8");
  QTest::mouseClick(button, Qt::LeftButton);
  // Checked right after the click: the list is refreshed by the click itself, before the new
  // search gets to COM8.
  EXPECT_GE(Find<QComboBox>("cb_vyr_com_port")->findText("COM8"), 0);
  ASSERT_TRUE(WaitText("lb_port_aoutofind_stat", "COM8: Найдено устройство VYR Lumo v2.3.1"));
  ASSERT_TRUE(WaitFor([&] { return !tools_->SearchRunning(); }));
  // COM5 and COM6 belong to the interrupted search, which has to give its ports back as well.
  for (const char* port : {"COM5", "COM6", "COM8"}) EXPECT_TRUE(PortFree(port)) << port;
}

// What the page says belongs to the connection it is on: a silent port after
// an unsupported board is "connecting", not "not supported", and another
// port's board leaves no values behind.
TEST_F(WindowToolsTest, PageStatusAcrossUnsupportedSilentAndSupportedBoards) {
  StartBoard("COM3", {"--unsupported-version"});
  StartBoard("COM4", {"--silent"});
  StartBoard("COM5");
  Open();
  ChoosePort("COM5");
  ChoosePage(5);
  ASSERT_TRUE(WaitText("ed_oth_params_vyr_period", "180"));
  ChoosePage(2);
  ChoosePort("COM3");
  ChoosePage(5);
  // No wait here: the values of the board on COM5 must be gone on entering the page, not only when
  // COM3 has answered.
  EXPECT_EQ(Text("ed_oth_params_vyr_period"), "");
  ASSERT_TRUE(WaitText("lb_oth_params_stat",
                       "Сторожевой таймер на порту COM3 не поддерживается конфигуратором"));
  ChoosePage(2);
  ChoosePort("COM4");
  ChoosePage(5);
  const QString connecting = QStringLiteral("Соединение со сторожевым таймером через порт COM4");
  ASSERT_TRUE(WaitText("lb_oth_params_stat", connecting));
  // Through a whole failed identification the status stays.
  ASSERT_TRUE(BoardHas("COM4", "rx CMD_IDENTIFY", milliseconds(8000), 2));
  EXPECT_EQ(Text("lb_oth_params_stat"), connecting);
  ChoosePage(2);
  ChoosePort("COM5");
  ChoosePage(5);
  ASSERT_TRUE(WaitText("ed_oth_params_vyr_period", "180"));
  EXPECT_EQ(Text("lb_oth_params_stat"), "");
}

// A port that cannot be opened is named with the reason, not "connecting".
TEST_F(WindowToolsTest, PortThatCannotBeOpenedSaysWhy) {
  AddSilentPort("COM3");
  // Written before Open(), which is when the window takes its port from the settings. COM9 has no
  // entry in the port folder.
  test::WriteFile(settings_, "vyr_com_port = \"COM9\"\n");
  Open();
  ChoosePage(5);
  ASSERT_TRUE(WaitText("lb_oth_params_stat", "Порт COM9 не найден в системе"));
  ChoosePage(2);
  // The test itself opens COM3 first and so plays the other program that has the port in use.
  TComPort holder;
  ASSERT_TRUE(holder.Open(9600, "COM3"));
  ChoosePort("COM3");
  ChoosePage(5);
  ASSERT_TRUE(WaitText("lb_oth_params_stat", "Порт COM3 занят другой программой"));
  // The page is not entered again: the device thread has to retry the port by itself and get on to
  // "connecting".
  holder.Close();
  ASSERT_TRUE(WaitText("lb_oth_params_stat", "Соединение со сторожевым таймером через порт COM3"));
}

// The test menu acts only where it can: on the page, with a supported board.
TEST_F(WindowToolsTest, TestMenuEnabledOnlyWithASupportedBoardOnThePage) {
  StartBoard("COM3", {"--silent"});
  StartBoard("COM4", {"--unsupported-version"});
  Open();
  // Counts the enabled items of the menu, so 0 means that none can be used, and 5 is expected once
  // a supported board is connected.
  auto items_enabled = [&] {
    int enabled = 0;
    for (QAction* a : Find<QMenu>("N_f_k")->actions()) enabled += a->isEnabled() ? 1 : 0;
    return enabled;
  };
  EXPECT_EQ(items_enabled(), 0);
  ChoosePort("COM3");
  ChoosePage(5);
  ASSERT_TRUE(BoardHas("COM3", "rx CMD_IDENTIFY"));
  ASSERT_TRUE(WaitText("lb_oth_params_stat", kConnecting));
  EXPECT_EQ(items_enabled(), 0);
  // Tells the running board to answer from now on, so the items must become enabled without the
  // page being left.
  boards_["COM3"]->SendLine("silent off");
  ASSERT_TRUE(WaitFor([&] { return items_enabled() == 5; }));
  ChoosePage(2);
  EXPECT_EQ(items_enabled(), 0);
  ChoosePort("COM4");
  ChoosePage(5);
  ASSERT_TRUE(WaitText("lb_oth_params_stat",
                       "Сторожевой таймер на порту COM4 не поддерживается конфигуратором"));
  EXPECT_EQ(items_enabled(), 0);
  Trigger("N_pc_reset");
  // Ends the device thread before the log is read, so that no command can still be sent after the
  // count.
  ChoosePage(0);
  EXPECT_EQ(BoardCount("COM4", "rx CMD_PC_RESET"), 0);
}

// A board whose identification looks like markup is shown as that text; the
// file that an <img> in it names is never opened.
TEST_F(WindowToolsTest, MarkupInTheBoardsReplyIsShownAsText) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string version = "<img src=\"" + fifo + "\"><b>bold</b>";
  StartBoard("COM3", {"--version-text", version});
  // An open of a FIFO for reading waits for a writer: this one tells each
  // time the window opened it, and lets that open go on.
  std::atomic<bool> ending{false};
  std::atomic<int> opened_by_window{0};
  std::thread probe([&] {
    while (!ending.load()) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      // Looked at again because the last open is let go by the test's own reader further down, and
      // that one must not be counted as the window's.
      if (!ending.load()) ++opened_by_window;
      if (fd >= 0) ::close(fd);
    }
  });
  Open();
  ChoosePage(2);
  QTest::mouseClick(Find<QPushButton>("bt_autosearch_vyr_port"), Qt::LeftButton);
  const QString shown =
      QStringLiteral("COM3: Найдено устройство VYR Lumo ") + QString::fromStdString(version);
  // Kept in a variable and asserted only after the join: an ASSERT that returned here would
  // destroy a thread still joinable, which ends the whole program.
  const bool found = WaitText("lb_port_aoutofind_stat", shown);
  auto* label = Find<QLabel>("lb_port_aoutofind_stat");
  label->grab();  // laid out and painted now
  // Must be set before the open below, or the probe would take the test's own reader for the
  // window.
  ending.store(true);
  // Lets the probe out of its blocking open. With O_NONBLOCK this open returns at once even if no
  // writer is there yet.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  probe.join();
  // Closed only after the join: the probe may have passed its loop check just before ending was
  // set, and its open then still needs a reader.
  if (reader >= 0) ::close(reader);
  ASSERT_TRUE(found) << Text("lb_port_aoutofind_stat").toStdString();
  // The text compared above would be the same in either case, since text() returns markup as it
  // was set. The format is what decides whether the label interprets it.
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_EQ(opened_by_window.load(), 0) << "the window opened the file named in the board's reply";
}

// A stored port that is not there now stays the choice through a search that
// finds nothing, and a save keeps it.
TEST_F(WindowToolsTest, AbsentPortStaysChosenThroughASearchThatFindsNothing) {
  test::WriteFile(settings_, "vyr_com_port = \"COM9\"\n");
  AddSilentPort("COM3");
  AddSilentPort("COM4");
  Open();
  auto* box = Find<QComboBox>("cb_vyr_com_port");
  // The suffix is for display only; selected_port() and the saved setting further down give the
  // bare name.
  EXPECT_EQ(box->currentText().toStdString(), "COM9 (нет в системе)");
  QTest::mouseClick(Find<QPushButton>("bt_autosearch_vyr_port"), Qt::LeftButton);
  ASSERT_TRUE(WaitText("lb_port_aoutofind_stat", "Устройство не найдено"));
  ASSERT_TRUE(WaitFor([&] { return !tools_->SearchRunning(); }));
  EXPECT_EQ(box->currentText().toStdString(), "COM9 (нет в системе)");
  EXPECT_EQ(window_->selected_port().toStdString(), "COM9");
  QTest::mouseClick(Find<QPushButton>("bt_save"), Qt::LeftButton);
  SettingsStore store;
  ASSERT_TRUE(store.Open(settings_));
  EXPECT_EQ(store.Read("vyr_com_port")->text, "COM9");
}

}  // namespace
}  // namespace vyr::config

int main(int argc, char** argv) {
  // Set before the application object is made, because that is when Qt picks its platform plugin.
  // It replaces any value from the environment, so the tests need no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
