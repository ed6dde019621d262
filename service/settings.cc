#include "service/settings.h"

#include "platform/settings_store.h"

namespace vyr {

TParamRec Settings;

namespace {

// Reads the value `name` into *field when it is there with the expected
// kind; a value of another kind leaves the default and is reported.
class Reader {
 public:
  Reader(const SettingsStore& store, std::vector<std::string>* problems)
      : store_(store), problems_(problems) {}

  /// True when `name` exists as an integer and went into *field.
  bool Integer(const std::string& name, int32_t* field) {
    const auto value = store_.Read(name);
    if (!value) return false;
    if (value->kind != SettingKind::kInteger) return WrongType(name);
    *field = value->integer;
    return true;
  }

  void Boolean(const std::string& name, bool* field) {
    int32_t n = 0;
    if (Integer(name, &n)) *field = n != 0;
  }

  /// True when `name` exists (with any kind); its text goes into *field.
  bool Text(const std::string& name, std::string* field) {
    const auto value = store_.Read(name);
    if (!value) return false;
    if (value->kind != SettingKind::kText) {
      WrongType(name);
      return true;
    }
    *field = value->text;
    return true;
  }

 private:
  bool WrongType(const std::string& name) {
    if (problems_ != nullptr) {
      problems_->push_back("settings: value " + name + " has the wrong type; default kept");
    }
    return false;
  }

  const SettingsStore& store_;
  std::vector<std::string>* problems_;
};

}  // namespace

TParamRec LoadSettings(std::vector<std::string>* problems) {
  return LoadSettings(SettingsPath(), problems);
}

TParamRec LoadSettings(const std::string& path, std::vector<std::string>* problems) {
  TParamRec s;
  if (!SettingsStore::KeyExists(path)) return s;
  SettingsStore store;
  std::string error;
  if (!store.Open(path, &error)) {
    if (problems != nullptr) problems->push_back("settings: " + error + "; defaults kept");
    return s;
  }
  if (problems != nullptr) {
    problems->insert(problems->end(), store.Problems().begin(), store.Problems().end());
  }

  Reader read(store, problems);
  read.Boolean("connection_need_dial", &s.connection_need_dial);
  read.Text("connection_name", &s.connection_name);
  if (read.Integer("wait_time_after_start_s", &s.wait_time_after_start_s) &&
      s.wait_time_after_start_s <= 0) {
    s.wait_time_after_start_s = 1;
  }
  // Only 0 is corrected here; a negative period is taken as stored.
  if (read.Integer("check_ok_period_s", &s.check_ok_period_s) && s.check_ok_period_s == 0) {
    s.check_ok_period_s = 1;
  }
  read.Integer("check_wait_resp_s", &s.check_wait_resp_s);
  read.Integer("check_fail_period_s", &s.check_fail_period_s);
  read.Integer("check_fail_loop_count", &s.check_fail_loop_count);
  read.Boolean("reset_modem", &s.reset_modem);
  read.Boolean("reset_comp", &s.reset_comp);
  read.Integer("check_fail_loop_count_before_reset_comp",
               &s.check_fail_loop_count_before_reset_comp);
  read.Text("log_file_path", &s.log_file_path);
  read.Integer("log_file_max_size", &s.log_file_max_size);
  read.Text("vyr_com_port", &s.vyr_com_port);
  read.Text("program_ctrl_process_name", &s.program_ctrl_process_name);
  read.Text("program_ctrl_command_line", &s.program_ctrl_command_line);
  read.Text("program_ctrl_token_process", &s.program_ctrl_token_process);
  read.Integer("program_ctrl_check_period_s", &s.program_ctrl_check_period_s);
  read.Integer("life_beakon_period_ms", &s.life_beakon_period_ms);
  read.Boolean("system_load_log_enable", &s.system_load_log_enable);
  read.Integer("system_load_log_period_s", &s.system_load_log_period_s);

  // Without a stored count the default entry stays and no entry is read.
  int32_t count = 0;
  if (read.Integer("check_addr_count", &count)) {
    if (count <= 0 || count > kMaxCheckAddresses) {
      s.check_addr_count = 0;
    } else {
      s.check_addr_count = count;
      for (int32_t i = 0; i < count; ++i) {
        if (!read.Text("check_addr_" + std::to_string(i), &s.check_addr[i]))
          s.check_addr[i].clear();
      }
    }
  }
  return s;
}

}  // namespace vyr
