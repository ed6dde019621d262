#include "config/logic/settings_form.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <variant>

namespace vyr::window {

namespace {

// A control of the pages and the row it edits, in the order the save writes
// them. The row gives the name, the kind, the window's unit and range.
struct Binding {
  const SettingRow& row;
  std::variant<bool SettingsForm::*, std::string SettingsForm::*,
               std::vector<std::string> SettingsForm::*>
      control;
};

const Binding kBindings[] = {
    {SettingOf(&TParamRec::connection_need_dial), &SettingsForm::connection_need_dial},
    {SettingOf(&TParamRec::connection_name), &SettingsForm::connection_name},
    {SettingOf(&TParamRec::wait_time_after_start_s), &SettingsForm::wait_time_after_start_m},
    {SettingOf(&TParamRec::check_ok_period_s), &SettingsForm::check_ok_period_m},
    {SettingOf(&TParamRec::check_wait_resp_s), &SettingsForm::check_wait_resp_s},
    {SettingOf(&TParamRec::check_fail_period_s), &SettingsForm::check_fail_period_m},
    {SettingOf(&TParamRec::check_fail_loop_count), &SettingsForm::check_fail_loop_count},
    {SettingOf(&TParamRec::reset_modem), &SettingsForm::reset_modem},
    {SettingOf(&TParamRec::reset_comp), &SettingsForm::reset_comp},
    {SettingOf(&TParamRec::check_fail_loop_count_before_reset_comp),
     &SettingsForm::check_fail_loop_count_before_reset_comp},
    {SettingOf(&TParamRec::log_file_path), &SettingsForm::log_file_path},
    {SettingOf(&TParamRec::vyr_com_port), &SettingsForm::vyr_com_port},
    {SettingOf(&TParamRec::log_file_max_size), &SettingsForm::log_file_max_size},
    {SettingOf(&TParamRec::program_ctrl_process_name), &SettingsForm::program_ctrl_process_name},
    {SettingOf(&TParamRec::program_ctrl_command_line), &SettingsForm::program_ctrl_command_line},
    {kCheckAddrRow, &SettingsForm::check_addr},
};

// What the save says when an entered value is below its row's window_min.
struct Refusal {
  std::string_view name;
  const char* text;
};
const Refusal kRefusals[] = {
    {"wait_time_after_start_s",
     "Значение времени ожидания установки соединения после загрузки ОС должно быть больше 0."},
    {"check_ok_period_s", "Значение периода проверки связи должно быть больше 0."},
};

Message RefusalOf(const SettingRow& row) {
  for (const Refusal& r : kRefusals) {
    if (r.name == row.name) {
      return {Message::Icon::kNone, "Ошибка", r.text};
    }
  }
  // A row with a window range and no text of its own.
  std::abort();
}

// Field-by-field reader over the store; each setter runs only when the value
// is there with the kind the service reads it with.
class FormReader {
 public:
  FormReader(const SettingsStore& store, std::vector<std::string>* problems)
      : store_(store), problems_(problems) {}

  bool Integer(const std::string& name, const std::function<void(int32_t)>& set) {
    const auto value = store_.Read(name);
    if (!value) return false;
    if (value->kind != SettingKind::kInteger) return WrongKind(name);
    set(value->integer);
    return true;
  }
  bool Text(const std::string& name, const std::function<void(std::string)>& set) {
    const auto value = store_.Read(name);
    if (!value) return false;
    if (value->kind != SettingKind::kText) return WrongKind(name);
    set(value->text);
    return true;
  }

 private:
  bool WrongKind(const std::string& name) {
    if (problems_ != nullptr) {
      problems_->push_back(store_.path() + ": у значения " + name +
                           " не тот тип, что ожидается; оно не прочитано");
    }
    return false;
  }

  const SettingsStore& store_;
  std::vector<std::string>* problems_;
};

// The save's writes in order; the first failure ends it with its error box.
class FormWriter {
 public:
  FormWriter(const std::string& path, const ShowMessage& show) : show_(show) {
    std::string error;
    opened_ = store_.OpenOrCreate(path, &error);
    open_error_ = error;
  }

  bool Integer(const std::string& name, int32_t value) {
    std::string error;
    if (opened_ && store_.WriteInteger(name, value, &error)) return true;
    return Failed(name, opened_ ? error : open_error_);
  }
  bool Text(const std::string& name, const std::string& value) {
    std::string error;
    if (opened_ && store_.WriteText(name, value, &error)) return true;
    return Failed(name, opened_ ? error : open_error_);
  }

  /// The integer in `text`, times `factor`; false after its error box when
  /// the text is no integer, or when the product would leave 32 bits: that
  /// one is a number all the same, and its box says it is too large (or too
  /// small) and what the field takes.
  bool Convert(const std::string& text, int32_t factor, int32_t* value) {
    int64_t n = 0;
    if (!ParseInteger(text, &n)) {
      show_({Message::Icon::kError, std::string(kApplicationTitle),
             "'" + text + "' is not a valid integer value"});
      return false;
    }
    // The field's own range: whole units whose product still fits 32 bits.
    const int64_t low = std::numeric_limits<int32_t>::min() / factor;
    const int64_t high = std::numeric_limits<int32_t>::max() / factor;
    if (n < low || n > high) {
      show_({Message::Icon::kError, std::string(kApplicationTitle),
             "Значение '" + text + "' слишком " + (n < 0 ? "мало" : "велико") + ": допустимо от " +
                 std::to_string(low) + " до " + std::to_string(high) + "."});
      return false;
    }
    *value = static_cast<int32_t>(n * factor);
    return true;
  }

  /// An integer control: converted, checked against the row's window range
  /// (below it: the row's message, and the stored value stays), scaled to the
  /// stored unit and written. False when the save ends here.
  bool IntegerControl(const SettingRow& row, const std::string& text) {
    int32_t entered = 0;
    if (!Convert(text, 1, &entered)) return false;
    if (entered < row.window_min) {
      show_(RefusalOf(row));
      return true;
    }
    int32_t value = 0;
    return Convert(text, row.window_scale, &value) && Integer(std::string(row.name), value);
  }

 private:
  bool Failed(const std::string& name, const std::string& reason) {
    show_({Message::Icon::kError, std::string(kApplicationTitle),
           "Failed to set data for '" + name + "'\n" + reason});
    return false;
  }

  SettingsStore store_;
  bool opened_ = false;
  std::string open_error_;
  const ShowMessage& show_;
};

}  // namespace

std::string WindowDefaultText(const SettingRow& row) {
  if (row.type == SettingType::kInteger) {
    return std::to_string(row.default_integer / row.window_scale);
  }
  return std::string(DefaultText(row));
}

bool WindowDefaultChecked(const SettingRow& row) { return row.default_integer != 0; }

bool ParseInteger(const std::string& text, int64_t* value) {
  // Blanks around the number do not count (Unicode's white space as far
  // as an edit field passes it: ASCII blanks and the no-break space).
  std::string_view t(text);
  auto blank_at_front = [&] {
    if (!t.empty() && (t[0] == ' ' || t[0] == '\t' || t[0] == '\n' || t[0] == '\r' ||
                       t[0] == '\v' || t[0] == '\f')) {
      return size_t{1};
    }
    return t.starts_with("\xc2\xa0") ? size_t{2} : size_t{0};
  };
  auto blank_at_back = [&] {
    if (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' ||
                       t.back() == '\r' || t.back() == '\v' || t.back() == '\f')) {
      return size_t{1};
    }
    return t.ends_with("\xc2\xa0") ? size_t{2} : size_t{0};
  };
  for (size_t n = blank_at_front(); n > 0; n = blank_at_front()) t.remove_prefix(n);
  for (size_t n = blank_at_back(); n > 0; n = blank_at_back()) t.remove_suffix(n);
  if (t.empty()) return false;
  const bool negative = t[0] == '-';
  size_t i = (negative || t[0] == '+') ? 1 : 0;
  if (i == t.size()) return false;
  // Past 32 bits the exact size no longer matters: it is held at a bound
  // that any 32-bit range check refuses.
  constexpr int64_t kCap = int64_t{1} << 40;
  int64_t n = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    n = std::min(kCap, n * 10 + (t[i] - '0'));
  }
  *value = negative ? -n : n;
  return true;
}

void LoadSettingsForm(const SettingsStore& store, SettingsForm* f,
                      std::vector<std::string>* problems) {
  FormReader read(store, problems);
  for (const Binding& b : kBindings) {
    const SettingRow& row = b.row;
    const std::string name(row.name);
    if (auto* checked = std::get_if<bool SettingsForm::*>(&b.control)) {
      read.Integer(name, [&](int32_t v) { f->** checked = v != 0; });
    } else if (auto* list = std::get_if<std::vector<std::string> SettingsForm::*>(&b.control)) {
      read.Integer(std::string(kCheckAddrCountRow.name), [&](int32_t count) {
        // A stored count replaces the default entry, as in the daemon.
        (f->**list).clear();
        if (count < 1 || count > kMaxCheckAddresses) return;
        for (int32_t i = 0; i < count; ++i) {
          read.Text(CheckAddrName(i), [&](std::string t) { (f->**list).push_back(t); });
        }
      });
    } else {
      std::string SettingsForm::*text = std::get<std::string SettingsForm::*>(b.control);
      if (row.type == SettingType::kText) {
        read.Text(name, [&](std::string t) { f->*text = t; });
      } else {
        // Seconds shown as whole minutes, truncated toward zero.
        read.Integer(name, [&](int32_t v) { f->*text = std::to_string(v / row.window_scale); });
      }
    }
  }
}

void LoadSettingsForm(const std::string& file, SettingsForm* form,
                      std::vector<std::string>* problems) {
  if (!SettingsExist(file)) return;
  SettingsStore store;
  std::string error;
  if (!store.Open(file, &error)) {
    problems->push_back(error);
    return;
  }
  for (const std::string& p : store.Problems()) problems->push_back(p);
  LoadSettingsForm(store, form, problems);
}

bool SaveSettingsForm(const std::string& path, const SettingsForm& f, const ShowMessage& show) {
  FormWriter w(path, show);
  for (const Binding& b : kBindings) {
    const SettingRow& row = b.row;
    const std::string name(row.name);
    if (auto* checked = std::get_if<bool SettingsForm::*>(&b.control)) {
      if (!w.Integer(name, f.**checked ? 1 : 0)) return false;
    } else if (auto* list = std::get_if<std::vector<std::string> SettingsForm::*>(&b.control)) {
      // Entries beyond a shorter list stay in the file; the count hides them.
      const std::vector<std::string>& entries = f.**list;
      if (!w.Integer(std::string(kCheckAddrCountRow.name), static_cast<int32_t>(entries.size()))) {
        return false;
      }
      for (size_t i = 0; i < entries.size(); ++i) {
        if (!w.Text(CheckAddrName(static_cast<int32_t>(i)), entries[i])) return false;
      }
    } else {
      const std::string& text = f.*std::get<std::string SettingsForm::*>(b.control);
      // The wait is hidden while dialling is chosen: the daemon dials instead
      // of waiting, and the user can neither see nor mend the field, so it is
      // neither checked nor written then.
      if (&row == &SettingOf(&TParamRec::wait_time_after_start_s) && f.connection_need_dial) {
        continue;
      }
      // The periods the daemon cannot use when 0 or less are checked and
      // then left as stored.
      if (!(row.type == SettingType::kText ? w.Text(name, text) : w.IntegerControl(row, text))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace vyr::window
