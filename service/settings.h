// The service's settings record and its loading from the settings file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/settings_store.h"

namespace vyr {

/// Check address used when the settings name none.
inline constexpr const char* kDefaultCheckAddress = "HTTP - detectportal.firefox.com/success.txt";
inline constexpr int kMaxCheckAddresses = 64;
/// Processes whose owner starts the supervised program when the console's
/// session cannot be asked: one of the common desktops' session processes.
inline constexpr const char* kDefaultTokenProcesses =
    "gnome-shell,plasmashell,xfce4-session,mate-session,cinnamon,lxqt-session,lxsession";

/// The service's settings, one field per stored value, with the service's
/// defaults. Filled once at start by LoadSettings, read-only afterwards.
struct TParamRec {
  bool connection_need_dial = false;
  std::string connection_name;
  int32_t wait_time_after_start_s = 600;
  int32_t check_ok_period_s = 180;
  int32_t check_wait_resp_s = 20;
  int32_t check_fail_period_s = 60;
  int32_t check_fail_loop_count = 10;
  bool reset_modem = false;
  bool reset_comp = false;
  int32_t check_fail_loop_count_before_reset_comp = 2;
  std::string log_file_path = DefaultLogFilePath();
  int32_t log_file_max_size = 1024;
  std::string vyr_com_port = "COM3";
  std::string program_ctrl_process_name;
  std::string program_ctrl_command_line;
  // The graphical session's own process on GNOME, KDE Plasma, Xfce, MATE,
  // Cinnamon, LXQt and LXDE, tried in this order.
  std::string program_ctrl_token_process = kDefaultTokenProcesses;
  int32_t program_ctrl_check_period_s = 60;
  int32_t check_addr_count = 1;
  std::array<std::string, kMaxCheckAddresses> check_addr{kDefaultCheckAddress};
  int32_t life_beakon_period_ms = 60000;
  bool system_load_log_enable = false;
  int32_t system_load_log_period_s = 300;

  bool operator==(const TParamRec&) const = default;
};

/// Returns the settings read from the settings file (see SettingsPath() in
/// platform/settings_store.h) over the defaults. Never fails: a missing
/// file, value or a value of the wrong type keeps the default. Problems found
/// in the file (malformed lines) are appended to `problems`, one text each,
/// for the caller to log once its log is open.
TParamRec LoadSettings(std::vector<std::string>* problems = nullptr);

/// As LoadSettings above, from the settings file at `path`.
TParamRec LoadSettings(const std::string& path, std::vector<std::string>* problems);

/// The one settings record of the service process.
extern TParamRec Settings;

}  // namespace vyr
