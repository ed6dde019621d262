// The one table of stored setting names: what each is called in the settings
// file, how it reads and which field of the service's record it fills. The
// service's loader and the configuration program's editor both go through it,
// so the two programs cannot disagree on a name or a kind.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "service/settings.h"

namespace vyr {

/// How a stored value is read and written.
enum class SettingType {
  kInteger,  // a 32-bit integer
  kBoolean,  // stored as an integer: 0 is false, anything else true
  kText,     // a string
};

/// One stored value. Its default is the field's value in a default-built
/// TParamRec (see DefaultInteger and DefaultText).
struct SettingKey {
  std::string_view name;
  SettingType type;
  std::variant<int32_t TParamRec::*, bool TParamRec::*, std::string TParamRec::*> field;
};

/// Every stored value that has a fixed name, in the order the loader reads
/// them. The numbered check addresses are not listed: their names are
/// kCheckAddrPrefix followed by 0 to kMaxCheckAddresses - 1.
inline const std::array<SettingKey, 20> kSettingKeys = {{
    {"connection_need_dial", SettingType::kBoolean, &TParamRec::connection_need_dial},
    {"connection_name", SettingType::kText, &TParamRec::connection_name},
    {"wait_time_after_start_s", SettingType::kInteger, &TParamRec::wait_time_after_start_s},
    {"check_ok_period_s", SettingType::kInteger, &TParamRec::check_ok_period_s},
    {"check_wait_resp_s", SettingType::kInteger, &TParamRec::check_wait_resp_s},
    {"check_fail_period_s", SettingType::kInteger, &TParamRec::check_fail_period_s},
    {"check_fail_loop_count", SettingType::kInteger, &TParamRec::check_fail_loop_count},
    {"reset_modem", SettingType::kBoolean, &TParamRec::reset_modem},
    {"reset_comp", SettingType::kBoolean, &TParamRec::reset_comp},
    {"check_fail_loop_count_before_reset_comp", SettingType::kInteger,
     &TParamRec::check_fail_loop_count_before_reset_comp},
    {"log_file_path", SettingType::kText, &TParamRec::log_file_path},
    {"log_file_max_size", SettingType::kInteger, &TParamRec::log_file_max_size},
    {"vyr_com_port", SettingType::kText, &TParamRec::vyr_com_port},
    {"program_ctrl_process_name", SettingType::kText, &TParamRec::program_ctrl_process_name},
    {"program_ctrl_command_line", SettingType::kText, &TParamRec::program_ctrl_command_line},
    {"program_ctrl_token_process", SettingType::kText, &TParamRec::program_ctrl_token_process},
    {"program_ctrl_check_period_s", SettingType::kInteger, &TParamRec::program_ctrl_check_period_s},
    {"life_beakon_period_ms", SettingType::kInteger, &TParamRec::life_beakon_period_ms},
    {"system_load_log_enable", SettingType::kBoolean, &TParamRec::system_load_log_enable},
    {"system_load_log_period_s", SettingType::kInteger, &TParamRec::system_load_log_period_s},
}};

/// The count of numbered check addresses, and the numbered names' prefix.
inline constexpr std::string_view kCheckAddrCountName = "check_addr_count";
inline constexpr std::string_view kCheckAddrPrefix = "check_addr_";

/// The name of check address `index` ("check_addr_0", ...).
std::string CheckAddrName(int index);

/// The table entry named `name`, or null when it has none (the count and the
/// numbered addresses included).
const SettingKey* FindSettingKey(std::string_view name);

/// True when the system stores a value under `name`: a table entry, the
/// address count, or a numbered address from 0 to kMaxCheckAddresses - 1
/// written without leading zeros.
bool IsKnownSettingName(std::string_view name);

/// The default of an integer or boolean entry (booleans as 0 or 1); 0 for a
/// text entry.
int32_t DefaultInteger(const SettingKey& key);

/// The default of a text entry; empty for the others.
std::string DefaultText(const SettingKey& key);

}  // namespace vyr
