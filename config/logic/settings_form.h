// The settings pages' side of the settings file: what the window's controls
// hold, how it is loaded from the file and saved back, with the conversions
// and checks of the window. No widget here: the window copies these fields to
// and from its controls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/logic/window_view.h"
#include "platform/settings_store.h"
#include "settings/settings.h"

namespace vyr::window {

/// The application's title (message box captions, the desktop entry).
inline constexpr std::string_view kApplicationTitle = "Конфигурация сторожевого таймера";
/// The window's title.
inline constexpr std::string_view kWindowTitle = "Конфигурация сторожевого таймера VYR Lumo";

/// Shows one message and returns once the user has closed it.
using ShowMessage = std::function<void(const Message&)>;

/// A row's default as the window shows it: an integer divided by the row's
/// window scale, a text as it is.
std::string WindowDefaultText(const SettingRow& row);
/// A boolean row's default.
bool WindowDefaultChecked(const SettingRow& row);

/// The controls of the pages "Параметры проверки связи" to "Контроль программы",
/// as texts in the window's units (minutes where the file holds seconds).
/// The initial values are the service's defaults from the settings table
/// (but for the list of check addresses).
struct SettingsForm {
  bool connection_need_dial =
      WindowDefaultChecked(SettingOf(&TParamRec::connection_need_dial));  // "Да" chosen
  std::string connection_name = WindowDefaultText(SettingOf(&TParamRec::connection_name));
  std::string wait_time_after_start_m =
      WindowDefaultText(SettingOf(&TParamRec::wait_time_after_start_s));
  std::string check_ok_period_m = WindowDefaultText(SettingOf(&TParamRec::check_ok_period_s));
  std::string check_wait_resp_s = WindowDefaultText(SettingOf(&TParamRec::check_wait_resp_s));
  std::string check_fail_period_m = WindowDefaultText(SettingOf(&TParamRec::check_fail_period_s));
  std::string check_fail_loop_count =
      WindowDefaultText(SettingOf(&TParamRec::check_fail_loop_count));
  bool reset_modem = WindowDefaultChecked(SettingOf(&TParamRec::reset_modem));
  bool reset_comp = WindowDefaultChecked(SettingOf(&TParamRec::reset_comp));
  std::string check_fail_loop_count_before_reset_comp =
      WindowDefaultText(SettingOf(&TParamRec::check_fail_loop_count_before_reset_comp));
  std::string log_file_path = WindowDefaultText(SettingOf(&TParamRec::log_file_path));
  std::string log_file_max_size = WindowDefaultText(SettingOf(&TParamRec::log_file_max_size));
  std::string program_ctrl_process_name =
      WindowDefaultText(SettingOf(&TParamRec::program_ctrl_process_name));
  std::string program_ctrl_command_line =
      WindowDefaultText(SettingOf(&TParamRec::program_ctrl_command_line));
  // On save: the selected port; after a load: the stored one.
  std::string vyr_com_port = WindowDefaultText(SettingOf(&TParamRec::vyr_com_port));
  // The list starts empty; the service's default entry is kCheckAddrRow's.
  std::vector<std::string> check_addr;
  bool operator==(const SettingsForm&) const = default;
};

/// The integer that `text` spells: optional blanks around an optional sign
/// and decimal digits. False for anything else. Any count of digits is a
/// number; one beyond 2^40 in size reads as +-2^40, which every 32-bit
/// range refuses.
bool ParseInteger(const std::string& text, int64_t* value);

/// Copies the stored values into *form over what it holds. A missing value,
/// or one of another kind, leaves its field as it is (the latter is listed in
/// *problems). Check addresses are appended only when the stored count is 1
/// to 64, skipping missing entries.
void LoadSettingsForm(const SettingsStore& store, SettingsForm* form,
                      std::vector<std::string>* problems);

/// Reads the settings file at `path` into *form (nothing when there is no
/// file). The file's problem lines, a failed read and values of another kind
/// are appended to *problems.
void LoadSettingsForm(const std::string& path, SettingsForm* form,
                      std::vector<std::string>* problems);

/// Writes `form` to the settings file at `path` (created when missing), one
/// value after the other. A wait or check period of 0 minutes or less shows
/// its message and is not written while the rest still is; the wait is left
/// out altogether while dialling is chosen (its field is hidden then). A
/// field that is not an integer or is out of 32-bit range, or a value that
/// cannot be written, shows its error and ends the save there, with the
/// values before it written. True when the save reached its end.
bool SaveSettingsForm(const std::string& path, const SettingsForm& form, const ShowMessage& show);

}  // namespace vyr::window
