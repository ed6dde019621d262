// The settings record, the one table that describes every stored value, and
// the loader. The daemon reads through the loader; the configuration window,
// the command-line tool and the README follow the same table, so a name, a
// kind or a default is written down once.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/console_user.h"
#include "platform/settings_store.h"

namespace vyr {

inline constexpr int kMaxCheckAddresses = 64;
/// Check address used when the settings name none.
inline constexpr const char* kDefaultCheckAddress = "HTTP - detectportal.firefox.com/success.txt";

/// The service's settings, one field per stored value. A default-built record
/// holds every row's default (see kSettingTable). The daemon fills it once at
/// start and reads it only afterwards.
struct TParamRec {
  TParamRec();

  bool connection_need_dial;
  std::string connection_name;
  int32_t wait_time_after_start_s;
  int32_t check_ok_period_s;
  int32_t check_wait_resp_s;
  int32_t check_fail_period_s;
  int32_t check_fail_loop_count;
  bool reset_modem;
  bool reset_comp;
  int32_t check_fail_loop_count_before_reset_comp;
  std::string log_file_path;
  int32_t log_file_max_size;
  std::string vyr_com_port;
  std::string program_ctrl_process_name;
  std::string program_ctrl_command_line;
  std::string program_ctrl_token_process;
  int32_t program_ctrl_check_period_s;
  int32_t check_addr_count;
  std::array<std::string, kMaxCheckAddresses> check_addr;
  int32_t life_beakon_period_ms;
  bool system_load_log_enable;
  int32_t system_load_log_period_s;
  int32_t reset_comp_max_count_per_day;
  std::string status_textfile_dir;

  bool operator==(const TParamRec&) const = default;
};

/// How a stored value is read and written.
enum class SettingType {
  kInteger,   // a 32-bit integer
  kBoolean,   // stored as an integer: 0 is false, anything else true
  kText,      // a string
  kTextList,  // numbered texts (name + "0", name + "1", ...), as many as the count row says
};

/// What the daemon makes of a stored value before it uses it.
enum class SettingCheck {
  kNone,
  kAtLeastOne,    // 0 or less becomes 1
  kZeroIsOne,     // 0 becomes 1; negative values stay
  kAddressCount,  // 0 or less, or above kMaxCheckAddresses, becomes 0
};

using SettingField = std::variant<int32_t TParamRec::*, bool TParamRec::*, std::string TParamRec::*,
                                  std::array<std::string, kMaxCheckAddresses> TParamRec::*>;

/// One stored value.
struct SettingRow {
  std::string_view name;  // for kTextList the prefix of the numbered names
  SettingType type;
  SettingField field;
  /// The service's default: integers and booleans (0 or 1) in default_integer,
  /// texts (and a list's entry 0) in default_text.
  int32_t default_integer = 0;
  std::string_view default_text = {};
  SettingCheck check = SettingCheck::kNone;
  /// The window shows the stored value divided by this (60: seconds shown as
  /// whole minutes, truncated) and stores what is entered times this.
  int32_t window_scale = 1;
  /// The least value, in the window's unit, that the window stores; below it
  /// the window says so and leaves the stored value alone.
  int32_t window_min = std::numeric_limits<int32_t>::min();
  /// The unit the README names for the value.
  std::string_view unit = {};
  /// For a text whose default the system decides (the log file's usual
  /// place): gives it, in place of default_text.
  std::string (*system_default)() = nullptr;
  /// What the value does, in one line (the package's settings file shows it).
  std::string_view what = {};
};

/// A text row's default: the system's when the row has one, else its
/// default_text.
std::string DefaultText(const SettingRow& row);

/// Every stored value, in the order of the record's fields. Its size follows
/// its rows.
inline constexpr auto kSettingTable = std::to_array<SettingRow>({
    {.name = "connection_need_dial",
     .type = SettingType::kBoolean,
     .field = &TParamRec::connection_need_dial,
     .what =
         "bring up the dial-up connection connection_name at start and after every failed check"},
    {.name = "connection_name",
     .type = SettingType::kText,
     .field = &TParamRec::connection_name,
     .what = "NetworkManager connection profile that connection_need_dial brings up"},
    {.name = "wait_time_after_start_s",
     .type = SettingType::kInteger,
     .field = &TParamRec::wait_time_after_start_s,
     .default_integer = 600,
     .check = SettingCheck::kAtLeastOne,
     .window_scale = 60,
     .window_min = 1,
     .unit = "s",
     .what = "seconds to wait after the start before the checks begin (without dial-up)"},
    {.name = "check_ok_period_s",
     .type = SettingType::kInteger,
     .field = &TParamRec::check_ok_period_s,
     .default_integer = 180,
     .check = SettingCheck::kZeroIsOne,
     .window_scale = 60,
     .window_min = 1,
     .unit = "s",
     .what = "seconds between two checks while the connection works"},
    {.name = "check_wait_resp_s",
     .type = SettingType::kInteger,
     .field = &TParamRec::check_wait_resp_s,
     .default_integer = 20,
     .unit = "s",
     .what = "seconds an ICMP check waits for the echo reply"},
    {.name = "check_fail_period_s",
     .type = SettingType::kInteger,
     .field = &TParamRec::check_fail_period_s,
     .default_integer = 60,
     .window_scale = 60,
     .unit = "s",
     .what = "seconds between two checks while they fail"},
    {.name = "check_fail_loop_count",
     .type = SettingType::kInteger,
     .field = &TParamRec::check_fail_loop_count,
     .default_integer = 10,
     .unit = "cycles",
     .what = "failed checks in a row before the board resets the modem"},
    {.name = "reset_modem",
     .type = SettingType::kBoolean,
     .field = &TParamRec::reset_modem,
     .what = "let the board reset the modem when the checks keep failing"},
    {.name = "reset_comp",
     .type = SettingType::kBoolean,
     .field = &TParamRec::reset_comp,
     .what = "let the board reset the PC when the modem resets do not help"},
    {.name = "check_fail_loop_count_before_reset_comp",
     .type = SettingType::kInteger,
     .field = &TParamRec::check_fail_loop_count_before_reset_comp,
     .default_integer = 2,
     .unit = "resets",
     .what = "modem resets before the board also resets the PC"},
    {.name = "log_file_path",
     .type = SettingType::kText,
     .field = &TParamRec::log_file_path,
     .system_default = DefaultLogFilePath,
     .what = "the log; it moves to this name + \".1\" at half of log_file_max_size"},
    {.name = "log_file_max_size",
     .type = SettingType::kInteger,
     .field = &TParamRec::log_file_max_size,
     .default_integer = 1024,
     .unit = "KiB",
     .what = "KiB that the log and its older copy take together at most"},
    {.name = "vyr_com_port",
     .type = SettingType::kText,
     .field = &TParamRec::vyr_com_port,
     .default_text = "COM3",
     .what = "the board's serial port: an alias of /etc/vyr_lumo/ports or a kernel name (ttyUSB0)"},
    {.name = "program_ctrl_process_name",
     .type = SettingType::kText,
     .field = &TParamRec::program_ctrl_process_name,
     .what = "the program kept running, by its file name (a script's for a script); empty: none"},
    {.name = "program_ctrl_command_line",
     .type = SettingType::kText,
     .field = &TParamRec::program_ctrl_command_line,
     .what = "the command line that starts that program as the console user"},
    {.name = "program_ctrl_token_process",
     .type = SettingType::kText,
     .field = &TParamRec::program_ctrl_token_process,
     .default_text = kDefaultTokenProcesses,
     .what = "processes, comma-separated, whose owner counts as the console user when logind names "
             "none"},
    {.name = "program_ctrl_check_period_s",
     .type = SettingType::kInteger,
     .field = &TParamRec::program_ctrl_check_period_s,
     .default_integer = 60,
     .unit = "s",
     .what = "seconds between two looks for the program"},
    {.name = "check_addr_count",
     .type = SettingType::kInteger,
     .field = &TParamRec::check_addr_count,
     .default_integer = 1,
     .check = SettingCheck::kAddressCount,
     .unit = "entries",
     .what = "how many check addresses are probed, in order, until one answers"},
    {.name = "check_addr_",
     .type = SettingType::kTextList,
     .field = &TParamRec::check_addr,
     .default_text = kDefaultCheckAddress,
     .what = "a check address: \"ICMP - host\" or \"HTTP - host/path\""},
    {.name = "life_beakon_period_ms",
     .type = SettingType::kInteger,
     .field = &TParamRec::life_beakon_period_ms,
     .default_integer = 60000,
     .unit = "ms",
     .what =
         "milliseconds between two life messages (a third of the board's period, at most 60000)"},
    {.name = "system_load_log_enable",
     .type = SettingType::kBoolean,
     .field = &TParamRec::system_load_log_enable,
     .what = "write the processor and memory load to the log"},
    {.name = "system_load_log_period_s",
     .type = SettingType::kInteger,
     .field = &TParamRec::system_load_log_period_s,
     .default_integer = 300,
     .unit = "s",
     .what = "seconds between two load lines"},
    {.name = "reset_comp_max_count_per_day",
     .type = SettingType::kInteger,
     .field = &TParamRec::reset_comp_max_count_per_day,
     .unit = "resets",
     .what = "PC resets in any 24 hours at most; beyond them modem resets only (0: no limit)"},
    {.name = "status_textfile_dir",
     .type = SettingType::kText,
     .field = &TParamRec::status_textfile_dir,
     .what = "folder where the status is also written as vyr_lumo.prom for a metrics collector "
             "(empty: none)"},
});

/// The row whose field is `field`: the name of a value as the code that uses
/// it knows it (SettingOf(&TParamRec::vyr_com_port).name).
template <typename T>
constexpr const SettingRow& SettingOf(T TParamRec::*field) {
  for (const SettingRow& row : kSettingTable) {
    // Alternative and value rather than get_if: with the sanitizers on, the
    // compiler cannot fold get_if's null test on the table's address.
    if (std::holds_alternative<T TParamRec::*>(row.field) &&
        std::get<T TParamRec::*>(row.field) == field) {
      return row;
    }
  }
  // Every field has a row (checked by the settings tests).
  return kSettingTable[0];
}

/// The row of the address count and of the numbered addresses.
inline constexpr const SettingRow& kCheckAddrCountRow = SettingOf(&TParamRec::check_addr_count);
inline constexpr const SettingRow& kCheckAddrRow = SettingOf(&TParamRec::check_addr);

/// The name of check address `index` ("check_addr_0", ...).
std::string CheckAddrName(int index);

/// The row named `name`, or null when there is none (a numbered address
/// included: see IsKnownSettingName).
const SettingRow* FindSetting(std::string_view name);

/// True when the system stores a value under `name`: a row's name, or a
/// numbered address from 0 to kMaxCheckAddresses - 1 written without leading
/// zeros.
bool IsKnownSettingName(std::string_view name);

/// The value `value` after the row's check.
int32_t ApplyCheck(const SettingRow& row, int32_t value);

/// Stores `value` as the setting of `field`'s row (SettingOf(field).name) in
/// the settings at `path` (see SettingsPath() in platform/settings_store.h),
/// created if missing. False, with the reason in *error, when they cannot be
/// written.
bool WriteSetting(const std::string& path, int32_t TParamRec::*field, int32_t value,
                  std::string* error);
bool WriteSetting(const std::string& path, std::string TParamRec::*field, std::string_view value,
                  std::string* error);

/// Returns the settings read from the settings file (see SettingsPath() in
/// platform/settings_store.h) over the defaults. Never fails: a missing
/// file, value or a value of the wrong type keeps the default. Problems found
/// in the file (malformed lines) are appended to `problems`, one text each,
/// for the caller to log once its log is open.
TParamRec LoadSettings(std::vector<std::string>* problems = nullptr);

/// As LoadSettings above, from the settings file at `path`.
TParamRec LoadSettings(const std::string& path, std::vector<std::string>* problems);

}  // namespace vyr
