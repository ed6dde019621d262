/*
 * Connects the window's board parameter page, test menu and port search to two worker threads, one
 * talking to the board and one trying ports. The control thread lives from entering the page to
 * leaving it and shares `state_` with the handlers here; a timer tick turns that state into texts
 * and enabled controls. Edits go the other way, from the controls through a check into
 * `WriteParams`. The search thread reports through the sink methods, which post their work to the
 * view instead of touching controls directly. Both threads are waited for before their objects are
 * released.
 */
#include "config/logic/window_tools.h"

#include "board_tools/param_checks.h"
#include "board_tools/param_page.h"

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

const char* const kDelayControls[] = {"lb_oth_params_start_timer_after_pwr_on_label",
                                      "ed_oth_params_start_timer_after_pwr_on",
                                      "lb_oth_params_start_timer_after_pwr_on_units_label"};

// The stop wait's turns that keep the window painted.
constexpr int kPumpedTurns = 11;

}  // namespace

WindowDeviceTools::WindowDeviceTools(window::MainWindowLogic& window, std::string settings_path)
    : window_(window),
      view_(window.view()),
      settings_path_(std::move(settings_path)),
      alive_(std::make_shared<WindowDeviceTools*>(this)) {
  // The test items start disabled; a later timer tick enables them when its result says so.
  EnableTestItems(false);
}

void WindowDeviceTools::EnableTestItems(bool enable) {
  for (const window::TestItem& item : window::kTestItems) view_.SetEnabled(item.name, enable);
}

// `alive_` is nulled first, so a post still queued in the view finds no object and returns. Both
// threads are then waited for without a time limit, since the search thread holds this object as
// its sink and the control thread works on `state_`.
WindowDeviceTools::~WindowDeviceTools() {
  *alive_ = nullptr;
  StopSearch();
  if (control_thread_) {
    control_thread_->Terminate();
    while (!control_thread_->WaitFor(1000)) {
    }
    control_thread_.reset();
  }
}

// The selected port goes into `state_` before the thread exists, so the thread finds it from its
// first step. If the start fails, `control_thread_` stays null and the next page entry tries
// again.
void WindowDeviceTools::StartControlThread() {
  state_.SetSelectedPort(window_.selected_port());
  auto thread = std::make_unique<TVYRControlThread>(state_);
  if (thread->Start()) control_thread_ = std::move(thread);
}

void WindowDeviceTools::PageEntered() {
  PageChosen(state_);
  // The values on the page came from the board on another port: they go.
  if (window_.selected_port() != filled_port_) {
    for (const char* name :
         {"ed_oth_params_vyr_period", "ed_oth_params_modem_reset_width",
          "ed_oth_params_pc_reset_width", "ed_oth_params_start_timer_after_pwr_on"}) {
      view_.SetText(name, {});
    }
    for (const char* name :
         {"cb_oth_params_modem_reset_with_pc_en", "cb_oth_params_start_timer_after_pwr_on_en"}) {
      view_.SetChecked(name, false);
    }
    // An empty name records that the page holds no board's values, until a tick fills it again.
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

// `pump` may handle further page clicks, so this method and `PageEntered` can run again inside the
// wait. The nested calls only change `start_after_stop_`, and the outer call acts on it once the
// thread has ended.
void WindowDeviceTools::PageLeft(const std::function<void()>& pump) {
  // The last click wins: entering the page during the wait asks for a restart, and leaving it
  // again withdraws that here, before the early return for a thread already terminating.
  start_after_stop_ = false;
  EnableTestItems(false);
  TVYRControlThread* const thread = control_thread_.get();
  if (thread == nullptr || thread->Terminated()) return;
  thread->Terminate();
  bool ended = false;
  for (int turn = 0; turn < kPumpedTurns && !ended; ++turn) {
    if (pump) pump();
    // A page click handled inside pump may have finished this stop already.
    if (control_thread_.get() != thread) return;
    ended = thread->WaitFor(100);
  }
  // Past the pumped turns the wait goes on without painting: the thread
  // ends within its transaction attempt plus its receive thread's stop.
  while (!ended) ended = thread->WaitFor(1000);
  // Released before the restart, so that a failed start leaves null here and not the ended thread.
  control_thread_.reset();
  if (start_after_stop_) {
    start_after_stop_ = false;
    StartControlThread();
  }
}

// Each tick passes on the port now selected, so a changed choice reaches `state_` without entering
// the page again. Unset parts of the result leave their controls as they are.
void WindowDeviceTools::ParamsTimerTick() {
  state_.SetSelectedPort(window_.selected_port());
  const PageTick tick = TickPage(state_, control_thread_.get(), window_.service_stop_refused());
  EnableTestItems(tick.enable_tests);
  if (tick.enable_save) view_.SetEnabled("bt_oth_params_save", true);
  if (tick.disable_save) view_.SetEnabled("bt_oth_params_save", false);
  if (tick.status) view_.SetText("lb_oth_params_stat", *tick.status);
  if (tick.enable_edits) {
    for (const char* name : kEditingControls) view_.SetEnabled(name, true);
  }
  if (tick.fill) {
    // Remembers whose values are shown; `PageEntered` clears them if another port is selected by
    // then.
    filled_port_ = window_.selected_port();
    const ParamTexts& t = *tick.fill;
    view_.SetText("ed_oth_params_vyr_period", t.period_s);
    view_.SetText("ed_oth_params_modem_reset_width", t.modem_width_s);
    view_.SetText("ed_oth_params_pc_reset_width", t.pc_width_ms);
    view_.SetChecked("cb_oth_params_modem_reset_with_pc_en", t.modem_reset_with_pc);
    view_.SetChecked("cb_oth_params_start_timer_after_pwr_on_en", t.auto_start);
    view_.SetText("ed_oth_params_start_timer_after_pwr_on", t.start_delay_s);
  }
  // Must follow the fill, because the rule reads the check box that the fill has just set.
  if (tick.enable_edits) ApplyAutoStartRule();
}

// The delay controls follow the auto-start box and are therefore missing from `kEditingControls`.
void WindowDeviceTools::ApplyAutoStartRule() {
  const bool on = view_.Checked("cb_oth_params_start_timer_after_pwr_on_en");
  for (const char* name : kDelayControls) view_.SetEnabled(name, on);
}

void WindowDeviceTools::AutoStartClicked() { ApplyAutoStartRule(); }

// Nothing is handed to `WriteParams` unless the whole input passes the check; either failure is
// shown and leaves the save button enabled.
void WindowDeviceTools::WriteParamsClicked() {
  ParamInput input;
  input.period_s = view_.Text("ed_oth_params_vyr_period");
  input.modem_width_s = view_.Text("ed_oth_params_modem_reset_width");
  input.pc_width_ms = view_.Text("ed_oth_params_pc_reset_width");
  input.modem_reset_with_pc = view_.Checked("cb_oth_params_modem_reset_with_pc_en");
  input.auto_start = view_.Checked("cb_oth_params_start_timer_after_pwr_on_en");
  input.start_delay_s = view_.Text("ed_oth_params_start_timer_after_pwr_on");
  const ParamCheck check = CheckParamInput(input);
  if (!check.ok()) {
    window_.ShowMessage({window::Message::Icon::kError, "Error", WindowMessageOf(check)});
    return;
  }
  std::string error;
  if (!WriteParams(state_, check.params, settings_path_, control_thread_.get(), &error)) {
    window_.ShowMessage({window::Message::Icon::kError, "Error", error});
    return;
  }
  // The timer enables it again once the thread has written.
  if (control_thread_) view_.SetEnabled("bt_oth_params_save", false);
}

// Without a control thread the command is dropped, not queued.
void WindowDeviceTools::TestCommandChosen(TestCommand command) {
  if (control_thread_) control_thread_->RequestCommand(command);
}

void WindowDeviceTools::StopSearch() {
  if (!search_thread_) return;
  search_thread_->Terminate();
  while (!search_thread_->WaitFor(1000)) {
  }
  search_thread_.reset();
}

// An earlier search is ended first, so two never try ports at once. The port list is refreshed
// before it is read, and a selected but absent port is not among those tried.
void WindowDeviceTools::AutoSearchClicked() {
  StopSearch();
  window_.GetComPortList();
  std::vector<std::string> ports;
  for (const std::string& port : window_.ListedPorts()) ports.push_back(port);
  PortSearchSink& sink = *this;
  auto search = std::make_unique<TPortSearchThread>(std::move(ports), sink);
  if (search->Start()) search_thread_ = std::move(search);
}

// The closure holds its own copy of the text and only a weak reference, so it may run after the
// caller has returned or this object has gone.
void WindowDeviceTools::ShowSearchStatus(const std::string& text) {
  view_.Post([alive = std::weak_ptr<WindowDeviceTools*>(alive_), text] {
    const auto tools = alive.lock();
    if (!tools || *tools == nullptr) return;
    (*tools)->view_.SetText("lb_port_aoutofind_stat", text);
    (*tools)->view_.SetVisible("lb_port_aoutofind_stat", true);
  });
}

void WindowDeviceTools::SearchStarted() { ShowSearchStatus({}); }

void WindowDeviceTools::TryingPort(const std::string& port) {
  ShowSearchStatus("Тест порта: " + port);
}

void WindowDeviceTools::DeviceFound(const std::string& port, const std::string& reply) {
  // One character per byte of the reply: bytes of 0x80 and up are Latin-1.
  std::string shown;
  // Bytes from 0x80 up become two UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  for (const char c : reply) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      shown += c;
    } else {
      shown += static_cast<char>(0xC0 | (byte >> 6));
      shown += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  ShowSearchStatus(port + ": Найдено устройство " + shown);
  view_.Post([alive = std::weak_ptr<WindowDeviceTools*>(alive_), port] {
    const auto tools = alive.lock();
    if (!tools || *tools == nullptr) return;
    (*tools)->window_.ChooseListedPort(port);
  });
}

void WindowDeviceTools::NothingFound() { ShowSearchStatus("Устройство не найдено"); }

window::DeviceToolsFactory WindowDeviceToolsFactory(const std::string& settings_path) {
  // The path is captured by value, as the factory may be called after the caller's string is gone.
  return [settings_path](window::MainWindowLogic& window) -> std::unique_ptr<window::DeviceTools> {
    return std::make_unique<WindowDeviceTools>(window, settings_path);
  };
}

}  // namespace vyr::config
