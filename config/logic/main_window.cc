#include "config/logic/main_window.h"

namespace vyr::window {

std::string AbsentPortText(const std::string& port) { return port + " (нет в системе)"; }

Message AboutMessage(const std::string& settings_path) {
  return {Message::Icon::kInformation, "О программе",
          std::string(kWindowTitle) + "\n\nВерсия A0.7\n\nНастройки: " + settings_path};
}

// The close's wait for the daemon, on a thread of its own so that the
// window's thread goes on painting meanwhile; what it has to say reaches the
// window's thread through the view's posts.
class MainWindowLogic::CloseThread : public Thread {
 public:
  explicit CloseThread(MainWindowLogic& logic) : logic_(logic) {}
  ~CloseThread() override { Terminate(), WaitFor(UINT32_MAX); }

  /// The restart's text; read once the thread has ended.
  const std::string& text() const { return text_; }

 protected:
  void Execute() override {
    MainWindowLogic* logic = &logic_;
    text_ = logic_.RestartService(
        [logic](RestartPhase phase) {
          // The first phase's text is up already.
          if (phase == RestartPhase::kWaitingForStop) return;
          logic->view_.Post([logic, phase] {
            if (logic->Closing()) logic->view_.ShowBusy(RestartPhaseText(phase));
          });
        },
        [this](uint32_t ms) { return Sleep(ms); });
    logic->view_.Post([logic] { logic->FinishClose(true); });
  }

 private:
  MainWindowLogic& logic_;
  std::string text_;
};

MainWindowLogic::MainWindowLogic(WindowView& view, WindowServices services)
    : view_(view), services_(std::move(services)) {}

MainWindowLogic::~MainWindowLogic() {
  device_tools_.reset();
  // The close's thread uses the background stop: it ends first.
  close_thread_.reset();
  if (service_control_thread_) {
    service_control_thread_->Terminate();
    service_control_thread_->WaitFor(UINT32_MAX);
  }
}

void MainWindowLogic::FormCreate() {
  view_.SetVisible("N_f_k", false);
  view_.SetCurrentIndex("lb_pages", -1);
  // Only the exact "/em" shows the test menu, in any position after the
  // program's name.
  for (size_t i = 1; i < services_.arguments.size(); ++i) {
    if (services_.arguments[i] == "/em") {
      view_.SetVisible("N_f_k", true);
      break;
    }
  }
  GetComPortList();
  GetDialUpEntries();

  // A value the settings lack shows what the daemon would use for it, so
  // that a save without edits writes what the daemon uses anyway.
  SettingsForm form;
  form.check_addr = {std::string(kCheckAddrRow.default_text)};
  LoadSettingsForm(services_.settings_path, &form, &load_problems_);
  WriteForm(form);
  // A stored (or default) port that is not there now (an unplugged adapter)
  // stays the choice, marked as absent, so that a save does not replace it.
  if (!form.vyr_com_port.empty()) SelectPort(form.vyr_com_port);
  selected_port_ = PortAt(view_.CurrentIndex("cb_vyr_com_port"));

  if (services_.device_tools) device_tools_ = services_.device_tools(*this);
  if (!device_tools_) {
    // Nothing would answer them: say so by disabling them.
    view_.SetEnabled("bt_autosearch_vyr_port", false);
    for (const TestItem& item : kTestItems) view_.SetEnabled(item.name, false);
  }
}

void MainWindowLogic::FormShow() {
  if (services_.service && !service_control_thread_) {
    // The board's lease: the daemon is stopped when it runs, a stop left by
    // a window or tool that has gone is this window's to undo, and while a
    // tool holds the board the window waits for it and says so.
    service_control_thread_ = std::make_unique<TServiceControlThread>(
        *services_.service, [this](const LockHolder& holder) {
          const std::string text = BoardBusyText(holder);
          view_.Post([this, text] {
            ShowMessage({Message::Icon::kInformation, std::string(kApplicationTitle), text});
          });
        });
    if (!service_control_thread_->Start()) service_control_thread_.reset();
  }
  if (load_problems_.empty()) return;
  // Once, after the window is up.
  view_.Post([this] {
    std::string text;
    for (const std::string& line : load_problems_) {
      if (!text.empty()) text += '\n';
      text += line;
    }
    ShowMessage({Message::Icon::kWarning, std::string(kApplicationTitle), text});
  });
}

std::string MainWindowLogic::RestartService(const std::function<void(RestartPhase)>& phase,
                                            const ServiceControl::SleepFn& sleep) {
  if (!RestartPending()) return {};
  restart_done_ = true;
  std::string error;
  const RestartOutcome outcome =
      RestartAfterClose(*services_.service, *service_control_thread_, phase, sleep, &error);
  return RestartOutcomeText(outcome, error, services_.service->wait_bound_ms());
}

void MainWindowLogic::FormClose(bool tell_user, std::function<void(const std::string& text)> done) {
  if (close_begun_) return;
  close_begun_ = true;
  if (!RestartPending()) {
    if (done) done({});
    return;
  }
  close_tell_user_ = tell_user;
  close_done_ = std::move(done);
  view_.ShowBusy(RestartPhaseText(RestartPhase::kWaitingForStop));
  close_thread_ = std::make_unique<CloseThread>(*this);
  if (close_thread_->Start()) return;
  // Without a thread of its own the wait is the window thread's.
  close_thread_.reset();
  EndClose(RestartService({}, ServiceControl::PlainSleep), tell_user);
}

void MainWindowLogic::FinishClose(bool tell_user) {
  if (!close_thread_) return;
  close_thread_->WaitFor(UINT32_MAX);
  const std::string text = close_thread_->text();
  // The thread's post of its end, should it come later, finds the close over.
  close_thread_.reset();
  EndClose(text, tell_user);
}

void MainWindowLogic::EndClose(const std::string& text, bool tell_user) {
  view_.EndBusy();
  if (!text.empty() && tell_user && close_tell_user_) {
    ShowMessage({Message::Icon::kWarning, std::string(kApplicationTitle), text});
  }
  auto done = std::move(close_done_);
  close_done_ = nullptr;
  if (done) done(text);
}

bool MainWindowLogic::service_stopped_by_config() const {
  return service_control_thread_ && service_control_thread_->stopped_by_config();
}

std::string MainWindowLogic::service_stop_error() const {
  if (!service_control_thread_ || service_control_thread_->Running()) return {};
  return service_control_thread_->error();
}

bool MainWindowLogic::service_stop_refused() const {
  return service_control_thread_ && !service_control_thread_->Running() &&
         service_control_thread_->refused();
}

std::string MainWindowLogic::PortAt(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= port_entries_.size()) return {};
  return port_entries_[static_cast<size_t>(index)].port;
}

std::vector<std::string> MainWindowLogic::ListedPorts() const {
  std::vector<std::string> ports;
  for (const PortEntry& e : port_entries_) {
    if (e.listed) ports.push_back(e.port);
  }
  return ports;
}

void MainWindowLogic::SelectPort(const std::string& port) {
  for (size_t i = 0; i < port_entries_.size(); ++i) {
    if (port_entries_[i].port == port) {
      view_.SetCurrentIndex("cb_vyr_com_port", static_cast<int>(i));
      return;
    }
  }
  port_entries_.push_back({port, false});
  view_.AddItem("cb_vyr_com_port", AbsentPortText(port));
  view_.SetCurrentIndex("cb_vyr_com_port", static_cast<int>(port_entries_.size()) - 1);
}

bool MainWindowLogic::ChooseListedPort(const std::string& port) {
  for (size_t i = 0; i < port_entries_.size(); ++i) {
    if (port_entries_[i].listed && port_entries_[i].port == port) {
      view_.SetCurrentIndex("cb_vyr_com_port", static_cast<int>(i));
      cb_vyr_com_portChange();
      return true;
    }
  }
  return false;
}

void MainWindowLogic::GetComPortList() {
  // The choice stays, also when its port has gone meanwhile; only a box with
  // none gets the first port.
  const std::string chosen = PortAt(view_.CurrentIndex("cb_vyr_com_port"));
  port_entries_.clear();
  std::vector<std::string> ports;
  if (services_.list_ports) ports = services_.list_ports();
  for (const std::string& port : ports) port_entries_.push_back({port, true});
  view_.SetItems("cb_vyr_com_port", ports);
  if (!chosen.empty()) {
    SelectPort(chosen);
  } else {
    view_.SetCurrentIndex("cb_vyr_com_port", ports.empty() ? -1 : 0);
  }
}

void MainWindowLogic::GetDialUpEntries() {
  std::vector<std::string> entries;
  if (services_.list_dialup_entries) entries = services_.list_dialup_entries();
  view_.SetItems("cb_connection_name", entries);
  view_.SetCurrentIndex("cb_connection_name", entries.empty() ? -1 : 0);
}

SettingsForm MainWindowLogic::ReadForm() const {
  const WindowView& v = view_;
  SettingsForm f;
  f.connection_need_dial = v.CurrentIndex("cb_connection_need_dial") == 0;
  f.connection_name = v.Text("cb_connection_name");
  f.wait_time_after_start_m = v.Text("ed_wait_time_after_start_m");
  f.check_ok_period_m = v.Text("ed_check_ok_period_m");
  f.check_wait_resp_s = v.Text("ed_check_wait_resp_s");
  f.check_fail_period_m = v.Text("ed_check_fail_period_m");
  f.check_fail_loop_count = v.Text("ed_check_fail_loop_count");
  f.reset_modem = v.Checked("cb_reset_modem");
  f.reset_comp = v.Checked("cb_reset_comp");
  f.check_fail_loop_count_before_reset_comp = v.Text("ed_check_fail_loop_count_before_reset_comp");
  f.log_file_path = v.Text("ed_log_file_path");
  f.log_file_max_size = v.Text("ed_log_file_max_size");
  f.program_ctrl_process_name = v.Text("ed_program_ctrl_process_name");
  f.program_ctrl_command_line = v.Text("ed_program_ctrl_command_line");
  f.vyr_com_port = PortAt(v.CurrentIndex("cb_vyr_com_port"));
  f.check_addr = v.Items("lb_check_addr_list");
  return f;
}

void MainWindowLogic::WriteForm(const SettingsForm& f) {
  WindowView& v = view_;
  v.SetCurrentIndex("cb_connection_need_dial", f.connection_need_dial ? 0 : 1);
  cb_connection_need_dialChange();
  // Also an empty name: the first entry is no choice the user made.
  v.SetText("cb_connection_name", f.connection_name);
  v.SetText("ed_wait_time_after_start_m", f.wait_time_after_start_m);
  v.SetText("ed_check_ok_period_m", f.check_ok_period_m);
  v.SetText("ed_check_wait_resp_s", f.check_wait_resp_s);
  v.SetText("ed_check_fail_period_m", f.check_fail_period_m);
  v.SetText("ed_check_fail_loop_count", f.check_fail_loop_count);
  v.SetChecked("cb_reset_modem", f.reset_modem);
  v.SetChecked("cb_reset_comp", f.reset_comp);
  v.SetText("ed_check_fail_loop_count_before_reset_comp",
            f.check_fail_loop_count_before_reset_comp);
  v.SetText("ed_log_file_path", f.log_file_path);
  v.SetText("ed_log_file_max_size", f.log_file_max_size);
  v.SetText("ed_program_ctrl_process_name", f.program_ctrl_process_name);
  v.SetText("ed_program_ctrl_command_line", f.program_ctrl_command_line);
  v.SetItems("lb_check_addr_list", f.check_addr);
}

void MainWindowLogic::lb_pagesClick() {
  const int index = view_.CurrentIndex("lb_pages");
  if (index >= 0 && index < 6) {
    for (int i = 0; i < 6; ++i) view_.SetVisible(kPagePanels[i], i == index);
  }
  if (index == 5) {
    // Disabled until the board's first reading fills them.
    for (const char* name :
         {"lb_oth_params_vyr_period", "ed_oth_params_vyr_period", "lb_oth_params_vyr_period_units",
          "lb_oth_params_modem_reset_width", "ed_oth_params_modem_reset_width",
          "lb_oth_params_modem_reset_width_units", "lb_oth_params_pc_reset_width",
          "ed_oth_params_pc_reset_width", "lb_oth_params_pc_reset_width_units",
          "cb_oth_params_modem_reset_with_pc_en", "cb_oth_params_start_timer_after_pwr_on_en",
          "lb_oth_params_start_timer_after_pwr_on_label", "ed_oth_params_start_timer_after_pwr_on",
          "lb_oth_params_start_timer_after_pwr_on_units_label", "bt_oth_params_save"}) {
      view_.SetEnabled(name, false);
    }
  }
  // The page's timer runs exactly while its panel is shown.
  view_.SetEnabled("tm_other_params_update", view_.Visible("pn_other_params"));
  if (!device_tools_) return;
  if (index == 5) {
    device_tools_->PageEntered();
  } else {
    device_tools_->PageLeft([this] { view_.ProcessEvents(); });
  }
}

void MainWindowLogic::N2Click() { view_.Close(); }

void MainWindowLogic::N4Click() { ShowMessage(AboutMessage(services_.settings_path)); }

void MainWindowLogic::bt_saveClick() {
  SaveSettingsForm(services_.settings_path, ReadForm(),
                   [this](const Message& m) { ShowMessage(m); });
}

void MainWindowLogic::cb_connection_need_dialChange() {
  const bool dial = view_.CurrentIndex("cb_connection_need_dial") == 0;
  view_.SetVisible("lb_connection_name", dial);
  view_.SetVisible("cb_connection_name", dial);
  view_.SetVisible("lb_wait_time_after_start", !dial);
  view_.SetVisible("lb_wait_time_after_start_min", !dial);
  view_.SetVisible("ed_wait_time_after_start_m", !dial);
}

void MainWindowLogic::bt_check_addr_addClick() {
  // The daemon takes a longer list as no list at all: it would make no
  // checks, and say nothing of it.
  if (view_.Items("lb_check_addr_list").size() >= static_cast<size_t>(kMaxCheckAddresses)) {
    ShowMessage({Message::Icon::kWarning, "Ошибка",
                 "Адресов для проверки может быть не больше " + std::to_string(kMaxCheckAddresses) +
                     ". Новый адрес не добавлен."});
    return;
  }
  const std::string prefix = view_.Checked("rb_check_proto_http") ? "HTTP - " : "ICMP - ";
  view_.AddItem("lb_check_addr_list", prefix + view_.Text("ed_check_addr_new"));
}

void MainWindowLogic::bt_check_addr_delClick() {
  const int index = view_.CurrentIndex("lb_check_addr_list");
  if (index < 0) return;
  view_.RemoveItem("lb_check_addr_list", index);
  // A list may select a neighbour of the deleted entry by itself; a second
  // click would then delete an entry the user never chose.
  view_.SetCurrentIndex("lb_check_addr_list", -1);
}

void MainWindowLogic::bt_log_file_pathClick() {
  const SaveDialog dialog{"Путь к файлу журнала", log_file_choice_, "Text", "*.txt", "txt"};
  std::string chosen;
  if (!view_.RunSaveDialog(dialog, &chosen) || chosen.empty()) return;
  view_.SetText("ed_log_file_path", chosen);
  // The next use proposes the last choice.
  log_file_choice_ = chosen;
}

void MainWindowLogic::cb_vyr_com_portChange() {
  const std::string port = PortAt(view_.CurrentIndex("cb_vyr_com_port"));
  if (!port.empty()) selected_port_ = port;
}

void MainWindowLogic::tm_other_params_updateTimer() {
  if (device_tools_) device_tools_->ParamsTimerTick();
}

void MainWindowLogic::bt_oth_params_saveClick() {
  if (device_tools_) device_tools_->WriteParamsClicked();
}

void MainWindowLogic::cb_oth_params_start_timer_after_pwr_on_enClick() {
  if (device_tools_) device_tools_->AutoStartClicked();
}

void MainWindowLogic::bt_autosearch_vyr_portClick() {
  if (device_tools_) device_tools_->AutoSearchClicked();
}

void MainWindowLogic::TestItemClick(BoardCommand command) {
  if (device_tools_) device_tools_->TestCommandChosen(command);
}

}  // namespace vyr::window
