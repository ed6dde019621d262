// The window's logic through a view of the test's own that keeps the
// controls in memory: the controls are those of the Designer form (a name
// the form lacks fails the test), their texts, states and entries are what
// the logic set or the test typed, and the handlers run as a face calls
// them on a user's action. What each face shows and how its controls reach
// the view is the faces' own tests' business. On Linux the settings are a
// file and the daemon a unit of a systemd of the test's own; on Windows
// (under Wine) a registry key and a service of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/logic/window_logic_fixture.h"

namespace vyr::window {
namespace {

using std::chrono::milliseconds;

// Looks until `condition` holds, 20 s at most.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

struct LoadCase {
  const char* name;
  const char* file;  // null: no file
  const char* control;
  const char* shown;
};
const LoadCase kLoadCases[] = {
    {"seconds as whole minutes", "wait_time_after_start_s = 90\n", "ed_wait_time_after_start_m",
     "1"},
    {"negative minutes", "check_ok_period_s = -90\n", "ed_check_ok_period_m", "-1"},
    {"seconds unchanged", "check_wait_resp_s = 45\n", "ed_check_wait_resp_s", "45"},
    {"missing keeps the default", "reset_modem = 1\n", "ed_check_ok_period_m", "3"},
    {"no file shows the daemon's default", nullptr, "ed_log_file_max_size", "1024"},
    {"boolean 2 is checked", "reset_comp = 2\n", "cb_reset_comp", "1"},
    {"count 0", "check_addr_count = 0\ncheck_addr_0 = \"ICMP - a\"\n", "lb_check_addr_list", ""},
    {"count 65 is none", "check_addr_count = 65\ncheck_addr_0 = \"ICMP - a\"\n",
     "lb_check_addr_list", ""},
    {"gap in the entries",
     "check_addr_count = 3\ncheck_addr_0 = \"ICMP - a\"\ncheck_addr_2 = \"x\"\n"
     "check_addr_3 = \"HTTP - beyond\"\n",
     "lb_check_addr_list", "ICMP - a|x"},
    {"listed port", "vyr_com_port = \"COM4\"\n", "cb_vyr_com_port", "COM4"},
    {"port not listed", "vyr_com_port = \"COM9\"\n", "cb_vyr_com_port", "COM9 (нет в системе)"},
    {"name not a profile", "connection_name = \"other\"\n", "cb_connection_name", "other"},
    {"wrong kind keeps the control", "check_ok_period_s = \"600\"\nlog_file_path = 5\n",
     "ed_check_ok_period_m", "3"},
    {"dialling", "connection_need_dial = true\n", "cb_connection_need_dial", "Да"},
};

TEST_F(WindowLogicTest, LoadShowsEachSettingAsTheFormHasIt) {
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.name);
    logic_.reset();
    RemoveSettings();
    if (c.file != nullptr) WriteSettings(c.file);
    Open();
    EXPECT_EQ(view_->Value(c.control), c.shown);
  }
  // The most the daemon reads.
  std::string full = "check_addr_count = 64\n";
  std::string all;
  for (int i = 0; i < 64; ++i) {
    const std::string n = std::to_string(i);
    full += "check_addr_";
    full += n;
    full += " = \"ICMP - 10.0.0.";
    full += n;
    full += "\"\n";
    if (i > 0) all += '|';
    all += "ICMP - 10.0.0.";
    all += n;
  }
  logic_.reset();
  RemoveSettings();
  WriteSettings(full);
  Open();
  EXPECT_EQ(view_->Value("lb_check_addr_list"), all);
}

TEST_F(WindowLogicTest, DialChoiceSwitchesTheRows) {
  WriteSettings("connection_need_dial = 1\n");
  Open();
  EXPECT_TRUE(view_->Visible("cb_connection_name"));
  EXPECT_FALSE(view_->Visible("ed_wait_time_after_start_m"));
  Choose("cb_connection_need_dial", 1);
  logic_->cb_connection_need_dialChange();
  EXPECT_FALSE(view_->Visible("lb_connection_name") || view_->Visible("cb_connection_name"));
  EXPECT_TRUE(view_->Visible("lb_wait_time_after_start") &&
              view_->Visible("ed_wait_time_after_start_m") &&
              view_->Visible("lb_wait_time_after_start_min"));
}

TEST_F(WindowLogicTest, SaveWritesEveryValueAsEnteredAndLoadsItBack) {
  WriteSettings("# kept comment\nfuture_option = \"kept\"\nlife_beakon_period_ms = 20000\n");
  Open();
  Choose("cb_connection_need_dial", 1);
  logic_->cb_connection_need_dialChange();
  view_->SetText("cb_connection_name", "backup");
  view_->SetText("ed_wait_time_after_start_m", "2");
  view_->SetText("ed_check_ok_period_m", "4");
  view_->SetText("ed_check_fail_period_m", "-3");
  view_->SetChecked("cb_reset_modem", true);
  view_->SetText("ed_check_fail_loop_count_before_reset_comp", " 7 ");
  view_->SetText("ed_log_file_path", "/var/log/vyr/журнал.txt");
  Choose("cb_vyr_com_port", 2);
  logic_->cb_vyr_com_portChange();
  view_->SetText("ed_check_addr_new", "example.org");
  view_->SetChecked("rb_check_proto_http", true);
  logic_->bt_check_addr_addClick();
  logic_->bt_saveClick();
  EXPECT_TRUE(view_->messages.empty());
  EXPECT_EQ(StoredInt("connection_need_dial"), 0);
  EXPECT_EQ(StoredText("connection_name"), "backup");
  EXPECT_EQ(StoredInt("wait_time_after_start_s"), 120);
  EXPECT_EQ(StoredInt("check_ok_period_s"), 240);
  EXPECT_EQ(StoredInt("check_fail_period_s"), -180);
  EXPECT_EQ(StoredInt("reset_modem"), 1);
  EXPECT_EQ(StoredInt("check_fail_loop_count_before_reset_comp"), 7);
  EXPECT_EQ(StoredText("log_file_path"), "/var/log/vyr/журнал.txt");
  EXPECT_EQ(StoredText("vyr_com_port"), "COM7");
  EXPECT_EQ(StoredInt("check_addr_count"), 2);
  EXPECT_EQ(StoredText("check_addr_0"), "HTTP - detectportal.firefox.com/success.txt");
  EXPECT_EQ(StoredText("check_addr_1"), "HTTP - example.org");
  EXPECT_EQ(StoredInt("life_beakon_period_ms"), 20000);

  Open();
  EXPECT_EQ(view_->Value("ed_check_fail_period_m"), "-3");
  EXPECT_EQ(view_->Value("cb_connection_name"), "backup");
  EXPECT_EQ(view_->Value("cb_vyr_com_port"), "COM7");
}

TEST_F(WindowLogicTest, SaveChecksSayWhyInTurnAndTheSaveGoesOn) {
  WriteSettings("wait_time_after_start_s = 300\ncheck_ok_period_s = 120\n");
  Open();
  view_->SetText("ed_wait_time_after_start_m", "0");
  view_->SetText("ed_check_ok_period_m", "-5");
  view_->SetText("ed_check_wait_resp_s", "33");
  logic_->bt_saveClick();
  const std::vector<Message> expected{
      {Message::Icon::kNone, "Ошибка",
       "Значение времени ожидания установки соединения после загрузки ОС должно быть больше 0."},
      {Message::Icon::kNone, "Ошибка", "Значение периода проверки связи должно быть больше 0."}};
  EXPECT_EQ(view_->messages, expected);
  EXPECT_EQ(StoredInt("wait_time_after_start_s"), 300);
  EXPECT_EQ(StoredInt("check_ok_period_s"), 120);
  EXPECT_EQ(StoredInt("check_wait_resp_s"), 33);

  // A check goes on to the conversion error, which ends the save there.
  view_->messages.clear();
  view_->SetText("ed_check_ok_period_m", "5");
  view_->SetText("ed_check_fail_loop_count", "12a");
  view_->SetChecked("cb_reset_comp", true);
  logic_->bt_saveClick();
  ASSERT_EQ(view_->messages.size(), 2u);  // the wait's check, then the error
  EXPECT_EQ(view_->messages[1], (Message{Message::Icon::kError, std::string(kApplicationTitle),
                                         "'12a' is not a valid integer value"}));
  EXPECT_EQ(StoredInt("check_ok_period_s"), 300);
  EXPECT_EQ(StoredInt("reset_comp"), 0);
}

// While "Да" is chosen the wait field is hidden: whatever it holds, it is
// neither checked nor reported nor written, and the save goes on.
TEST_F(WindowLogicTest, HiddenWaitIsLeftAlone) {
  for (const char* wait : {"0", "12a", "99999999999", "7"}) {
    SCOPED_TRACE(wait);
    logic_.reset();
    RemoveSettings();
    WriteSettings("connection_need_dial = 1\nwait_time_after_start_s = 300\n");
    Open();
    view_->SetText("ed_wait_time_after_start_m", wait);
    view_->SetText("ed_program_ctrl_process_name", "last");
    logic_->bt_saveClick();
    EXPECT_TRUE(view_->messages.empty());
    EXPECT_EQ(StoredInt("wait_time_after_start_s"), 300);
    EXPECT_EQ(StoredText("program_ctrl_process_name"), "last");
    // Shown again, the field is checked as before.
    Choose("cb_connection_need_dial", 1);
    logic_->cb_connection_need_dialChange();
    view_->SetText("ed_wait_time_after_start_m", "0");
    logic_->bt_saveClick();
    ASSERT_EQ(view_->messages.size(), 1u);
    EXPECT_TRUE(view_->messages[0].text.starts_with("Значение времени ожидания"));
  }
}

// A number the field cannot hold (its seconds leave 32 bits) is said to be
// too large or too small, with the field's range, in the same error box,
// and ends the save there as any conversion error.
TEST_F(WindowLogicTest, OutOfRangeEndsTheSave) {
  const struct {
    const char* field;
    const char* text;
    const char* message;  // empty: saved
  } cases[] = {
      {"ed_check_fail_period_m", "40000000",
       "Значение '40000000' слишком велико: допустимо от -35791394 до 35791394."},
      {"ed_check_fail_period_m", "-35791395",
       "Значение '-35791395' слишком мало: допустимо от -35791394 до 35791394."},
      {"ed_check_fail_loop_count", "99999999999999999999999",
       "Значение '99999999999999999999999' слишком велико: допустимо от -2147483648 до "
       "2147483647."},
      {"ed_check_fail_period_m", "35791394", ""},
      {"ed_check_fail_loop_count", "-2147483648", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    logic_.reset();
    RemoveSettings();
    WriteSettings("reset_modem = 1\n");
    Open();
    view_->SetText(c.field, c.text);
    view_->SetChecked("cb_reset_modem", false);
    logic_->bt_saveClick();
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(view_->messages.empty());
      EXPECT_EQ(StoredInt("reset_modem"), 0);
      continue;
    }
    ASSERT_EQ(view_->messages.size(), 1u);
    EXPECT_EQ(view_->messages[0],
              (Message{Message::Icon::kError, std::string(kApplicationTitle), c.message}));
    EXPECT_EQ(StoredInt("reset_modem"), 1);  // after the field: not written
  }
}

TEST_F(WindowLogicTest, NotAnIntegerEndsTheSave) {
  WriteSettings("reset_modem = 1\n");
  Open();
  view_->SetText("ed_check_fail_period_m", "5");
  view_->SetText("ed_check_fail_loop_count", "12a");
  view_->SetChecked("cb_reset_modem", false);
  logic_->bt_saveClick();
  ASSERT_EQ(view_->messages.size(), 1u);
  EXPECT_EQ(view_->messages[0], (Message{Message::Icon::kError, std::string(kApplicationTitle),
                                         "'12a' is not a valid integer value"}));
  EXPECT_EQ(StoredInt("check_fail_period_s"), 300);  // before the field: written
  EXPECT_EQ(StoredInt("reset_modem"), 1);            // after it: not
  EXPECT_FALSE(Store().HasValue("check_addr_count"));
}

TEST_F(WindowLogicTest, SixtyFifthAddressIsRefusedAndADeleteMakesRoom) {
  std::string text = "check_addr_count = 63\n";
  for (int i = 0; i < 63; ++i) {
    text += "check_addr_";
    text += std::to_string(i);
    text += " = \"ICMP - a\"\n";
  }
  WriteSettings(text);
  Open();
  view_->SetText("ed_check_addr_new", "192.0.2.64");
  logic_->bt_check_addr_addClick();
  EXPECT_EQ(view_->Items("lb_check_addr_list").size(), 64u);
  view_->SetText("ed_check_addr_new", "192.0.2.65");
  logic_->bt_check_addr_addClick();
  EXPECT_EQ(view_->Items("lb_check_addr_list").back(), "ICMP - 192.0.2.64");
  EXPECT_EQ(view_->messages, (std::vector<Message>{{Message::Icon::kWarning, "Ошибка",
                                                    "Адресов для проверки может быть не больше "
                                                    "64. Новый адрес не добавлен."}}));
  Choose("lb_check_addr_list", 0);
  logic_->bt_check_addr_delClick();
  logic_->bt_check_addr_addClick();
  EXPECT_EQ(view_->Items("lb_check_addr_list").size(), 64u);
  EXPECT_EQ(view_->Items("lb_check_addr_list").back(), "ICMP - 192.0.2.65");
  logic_->bt_saveClick();
  EXPECT_EQ(StoredInt("check_addr_count"), 64);
}

TEST_F(WindowLogicTest, PageSwitchShowsOnePanelAndTicksOnlyOnTheBoardsPage) {
  Open();
  EXPECT_EQ(view_->CurrentIndex("lb_pages"), -1);
  EXPECT_EQ(view_->ShownPanels(), std::vector<std::string>{"pn_alg_params"});
  for (int page : {5, 1, 2, 3, 4, 5, 5, 0}) {
    Choose("lb_pages", page);
    logic_->lb_pagesClick();
    EXPECT_EQ(view_->ShownPanels(), std::vector<std::string>{kPagePanels[page]}) << page;
    EXPECT_EQ(view_->At("tm_other_params_update").enabled, page == 5) << page;
  }
}

TEST_F(WindowLogicTest, TestMenuOnlyWithTheExactSwitch) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"vyr_lumo_config"}, false},
      {{"vyr_lumo_config", "/em"}, true},
      {{"vyr_lumo_config", "x", "/em", "y"}, true},
      {{"vyr_lumo_config", "/EM"}, false},
      {{"vyr_lumo_config", "em", "-em"}, false},
      {{"/em"}, false},
  };
  for (const auto& [args, shown] : cases) {
    Open(args);
    EXPECT_EQ(view_->Visible("N_f_k"), shown) << args.size();
  }
}

TEST_F(WindowLogicTest, WithoutTheBoardsToolsTheSearchAndTheTestMenuAreDisabled) {
  Open({"vyr_lumo_config", "/em"});
  EXPECT_FALSE(view_->At("bt_autosearch_vyr_port").enabled);
  for (const TestItem& item : kTestItems) EXPECT_FALSE(view_->At(item.name).enabled) << item.name;
}

TEST_F(WindowLogicTest, AboutBoxNamesTheSettingsAndExitCloses) {
  Open();
  logic_->N4Click();
  ASSERT_EQ(view_->messages.size(), 1u);
  EXPECT_EQ(view_->messages[0], AboutMessage(settings_));
  EXPECT_EQ(view_->messages[0].caption, "О программе");
  EXPECT_EQ(view_->messages[0].text.substr(0, view_->messages[0].text.find("\n\nНастройки")),
            "Конфигурация сторожевого таймера VYR Lumo\n\nВерсия A0.7");
  EXPECT_FALSE(view_->closed);
  logic_->N2Click();
  EXPECT_TRUE(view_->closed);
}

TEST_F(WindowLogicTest, AbsentPortIsKeptAndAnUnpluggedOneStaysChosen) {
  WriteSettings("vyr_com_port = \"COM9\"\n");
  Open();
  EXPECT_EQ(view_->Value("cb_vyr_com_port"), "COM9 (нет в системе)");
  EXPECT_EQ(logic_->selected_port(), "COM9");
  EXPECT_EQ(logic_->ListedPorts(), (std::vector<std::string>{"COM3", "COM4", "COM7"}));
  logic_->bt_saveClick();
  EXPECT_EQ(StoredText("vyr_com_port"), "COM9");

  ASSERT_TRUE(logic_->ChooseListedPort("COM4"));
  EXPECT_EQ(logic_->selected_port(), "COM4");
  ports_ = {"COM3", "COM7"};
  logic_->GetComPortList();
  EXPECT_EQ(view_->Value("cb_vyr_com_port"), "COM4 (нет в системе)");
  EXPECT_EQ(logic_->ListedPorts(), (std::vector<std::string>{"COM3", "COM7"}));
  EXPECT_EQ(view_->Items("cb_vyr_com_port").size(), 3u);
  logic_->bt_saveClick();
  EXPECT_EQ(StoredText("vyr_com_port"), "COM4");
}

// The close with no daemon to wait for ends at once, busy never.
TEST_F(WindowLogicTest, CloseWithoutADaemonEndsAtOnce) {
  Open();
  int done = 0;
  logic_->FormClose(true, [&](const std::string& text) {
    ++done;
    EXPECT_EQ(text, "");
  });
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(logic_->Closing());
  EXPECT_TRUE(view_->busy_texts.empty());
  logic_->FormClose(true, [&](const std::string&) { ++done; });
  EXPECT_EQ(done, 1);
}

// The close's wait for the daemon: a unit of a systemd of the test's own, or
// a service of the test's own in the prefix's service control manager.
class WindowCloseTest : public WindowLogicTest {
 protected:
  // The daemon runs; with `hang_start` a start of it stays pending past the
  // bound.
  bool Prepare(bool hang_start) {
    control_.reset();
    if (!stand_in_) {
      stand_in_ = std::make_unique<test::DaemonStandIn>(
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    control_ = stand_in_->Prepare(hang_start, &skip_);
    if (!control_) return false;
    control_->set_wait_bound_ms(1500);
    service_ = control_;
    return true;
  }
  bool StateBecomes(ServiceState state) {
    return WaitUntil([&] { return control_->QueryState() == state; });
  }

  std::shared_ptr<ServiceControl> control_;
  std::string skip_;
  std::unique_ptr<test::DaemonStandIn> stand_in_;
};

#define PREPARE(hang_start)                        \
  do {                                             \
    if (!Prepare(hang_start)) {                    \
      if (!skip_.empty()) GTEST_SKIP() << skip_;   \
      FAIL() << "the daemon's stand-in is not up"; \
    }                                              \
  } while (false)

// The daemon stopped while the window is open is started again at close;
// the window is busy meanwhile, saying what it waits for, and its thread
// runs on.
TEST_F(WindowCloseTest, StoppedWhileOpenStartedAgainAtCloseWhileTheWindowIsBusy) {
  PREPARE(false);
  Open();
  ASSERT_TRUE(StateBecomes(ServiceState::kStopped));
  bool over = false;
  std::string said = "<none>";
  logic_->FormClose(true, [&](const std::string& text) {
    over = true;
    said = text;
  });
  EXPECT_TRUE(view_->busy);
  ASSERT_TRUE(view_->RunPostsUntil([&] { return over; }));
  EXPECT_EQ(said, "");
  EXPECT_FALSE(view_->busy);
  EXPECT_EQ(view_->busy_texts,
            (std::vector<std::string>{"Ожидание остановки службы vyr_lumo_service…",
                                      "Запуск службы vyr_lumo_service…", "<end>"}));
  EXPECT_TRUE(logic_->service_stopped_by_config());
  EXPECT_EQ(control_->QueryState(), ServiceState::kRunning);
  EXPECT_TRUE(view_->messages.empty());
}

// A start that does not end within the bound: the window says the state is
// unknown and how to look at it; told to nobody, the text still reaches the
// face.
TEST_F(WindowCloseTest, StartThatHangsIsToldWithTheCommandToLookAtIt) {
  for (const bool tell_user : {true, false}) {
    SCOPED_TRACE(tell_user);
    logic_.reset();
    PREPARE(true);
    Open();
    ASSERT_TRUE(StateBecomes(ServiceState::kStopped));
    bool over = false;
    std::string said;
    logic_->FormClose(tell_user, [&](const std::string& text) {
      over = true;
      said = text;
    });
    ASSERT_TRUE(view_->RunPostsUntil([&] { return over; }));
    EXPECT_NE(said.find("состояние неизвестно"), std::string::npos) << said;
    EXPECT_TRUE(said.ends_with(ServiceStatusCommand(kDaemonServiceName))) << said;
    EXPECT_EQ(view_->busy_texts.back(), "<end>");
    if (tell_user) {
      ASSERT_EQ(view_->messages.size(), 1u);
      EXPECT_EQ(view_->messages[0],
                (Message{Message::Icon::kWarning, std::string(kApplicationTitle), said}));
    } else {
      EXPECT_TRUE(view_->messages.empty());
    }
  }
}

// A window whose events are no longer handled ends its close on its own
// thread: the daemon runs again, `done` is told once, and the thread's post
// of its end, run later, finds nothing to do.
TEST_F(WindowCloseTest, CloseFinishedWithoutEventsEndsOnceAndLatePostsDoNothing) {
  PREPARE(false);
  Open();
  ASSERT_TRUE(StateBecomes(ServiceState::kStopped));
  int done = 0;
  logic_->FormClose(true, [&](const std::string&) { ++done; });
  logic_->FinishClose(true);
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(logic_->Closing());
  EXPECT_EQ(control_->QueryState(), ServiceState::kRunning);
  view_->RunPosts();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(view_->busy_texts.back(), "<end>");
}

}  // namespace
}  // namespace vyr::window
