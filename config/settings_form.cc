#include "config/settings_form.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/file.h"
#include "service/settings_keys.h"

namespace vyr {

namespace {

// The table's entry for `name` must have `type`: the editor writes each value
// with the kind the daemon reads it with.
std::string Checked(std::string_view name, SettingType type) {
  const SettingKey* key = FindSettingKey(name);
  if (key == nullptr || key->type != type) std::abort();
  return std::string(name);
}

Message CheckMessage(const char* text) {
  return {Message::Icon::kNone, QStringLiteral("Ошибка"), QString::fromUtf8(text)};
}

// Field-by-field reader over the store; each setter runs only when the value
// is there with the kind the service reads it with.
class FormReader {
 public:
  FormReader(const SettingsStore& store, QStringList* problems)
      : store_(store), problems_(problems) {}

  bool Integer(const std::string& name, const std::function<void(int32_t)>& set) {
    const auto value = store_.Read(name);
    if (!value) return false;
    if (value->kind != SettingKind::kInteger) return WrongKind(name);
    set(value->integer);
    return true;
  }
  void Text(const char* name, QString* field) {
    Text(std::string(name), [field](QString t) { *field = t; });
  }
  bool Text(const std::string& name, const std::function<void(QString)>& set) {
    const auto value = store_.Read(name);
    if (!value) return false;
    if (value->kind != SettingKind::kText) return WrongKind(name);
    set(QString::fromStdString(value->text));
    return true;
  }
  void Decimal(const char* name, QString* field, int32_t divisor = 1) {
    // Seconds shown as whole minutes, truncated toward zero.
    Integer(Checked(name, SettingType::kInteger),
            [field, divisor](int32_t v) { *field = QString::number(v / divisor); });
  }
  void Boolean(const char* name, bool* field) {
    Integer(Checked(name, SettingType::kBoolean), [field](int32_t v) { *field = v != 0; });
  }

 private:
  bool WrongKind(const std::string& name) {
    if (problems_ != nullptr) {
      *problems_ << QStringLiteral("%1: у значения %2 не тот тип, что ожидается; оно не прочитано")
                        .arg(QString::fromStdString(store_.path()), QString::fromStdString(name));
    }
    return false;
  }

  const SettingsStore& store_;
  QStringList* problems_;
};

// The save's writes in order; the first failure ends it with its error box.
class FormWriter {
 public:
  FormWriter(const QString& path, const ShowMessage& show) : show_(show) {
    std::string error;
    opened_ = store_.OpenOrCreate(path.toStdString(), &error);
    open_error_ = QString::fromStdString(error);
  }

  bool Integer(const std::string& name, int32_t value) {
    std::string error;
    if (opened_ && store_.WriteInteger(name, value, &error)) return true;
    return Failed(name, opened_ ? QString::fromStdString(error) : open_error_);
  }
  bool Boolean(const char* name, bool value) {
    return Integer(Checked(name, SettingType::kBoolean), value ? 1 : 0);
  }
  bool Text(const char* name, const QString& value) {
    return Text(Checked(name, SettingType::kText), value);
  }
  bool Text(const std::string& name, const QString& value) {
    std::string error;
    if (opened_ && store_.WriteText(name, value.toStdString(), &error)) return true;
    return Failed(name, opened_ ? QString::fromStdString(error) : open_error_);
  }

  /// The integer in `text`, times `factor`; false after its error box when
  /// the text is no integer, or when the product would leave 32 bits: that
  /// one is a number all the same, and its box says it is too large (or too
  /// small) and what the field takes.
  bool Convert(const QString& text, int32_t factor, int32_t* value) {
    int64_t n = 0;
    if (!ParseInteger(text, &n)) {
      show_({Message::Icon::kError, kApplicationTitle,
             QStringLiteral("'%1' is not a valid integer value").arg(text)});
      return false;
    }
    // The field's own range: whole units whose product still fits 32 bits.
    const int64_t low = std::numeric_limits<int32_t>::min() / factor;
    const int64_t high = std::numeric_limits<int32_t>::max() / factor;
    if (n < low || n > high) {
      show_({Message::Icon::kError, kApplicationTitle,
             QStringLiteral("Значение '%1' слишком %2: допустимо от %3 до %4.")
                 .arg(text, n < 0 ? QStringLiteral("мало") : QStringLiteral("велико"))
                 .arg(low)
                 .arg(high)});
      return false;
    }
    *value = static_cast<int32_t>(n * factor);
    return true;
  }
  bool IntegerField(const char* name, const QString& text, int32_t factor = 1) {
    int32_t value = 0;
    return Convert(text, factor, &value) && Integer(Checked(name, SettingType::kInteger), value);
  }

 private:
  bool Failed(const std::string& name, const QString& reason) {
    show_({Message::Icon::kError, kApplicationTitle,
           QStringLiteral("Failed to set data for '%1'\n%2")
               .arg(QString::fromStdString(name), reason)});
    return false;
  }

  SettingsStore store_;
  bool opened_ = false;
  QString open_error_;
  const ShowMessage& show_;
};

}  // namespace

bool ParseInteger(const QString& text, int64_t* value) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return false;
  const bool negative = t[0] == QLatin1Char('-');
  int i = (negative || t[0] == QLatin1Char('+')) ? 1 : 0;
  if (i == t.size()) return false;
  // Past 32 bits the exact size no longer matters: it is held at a bound
  // that any 32-bit range check refuses.
  constexpr int64_t kCap = int64_t{1} << 40;
  int64_t n = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < QLatin1Char('0') || t[i] > QLatin1Char('9')) return false;
    n = std::min(kCap, n * 10 + (t[i].unicode() - '0'));
  }
  *value = negative ? -n : n;
  return true;
}

void LoadSettingsForm(const SettingsStore& store, SettingsForm* f, QStringList* problems) {
  FormReader read(store, problems);
  read.Boolean("connection_need_dial", &f->connection_need_dial);
  read.Text("connection_name", &f->connection_name);
  read.Decimal("wait_time_after_start_s", &f->wait_time_after_start_m, 60);
  read.Decimal("check_ok_period_s", &f->check_ok_period_m, 60);
  read.Decimal("check_wait_resp_s", &f->check_wait_resp_s);
  read.Decimal("check_fail_period_s", &f->check_fail_period_m, 60);
  read.Decimal("check_fail_loop_count", &f->check_fail_loop_count);
  read.Boolean("reset_modem", &f->reset_modem);
  read.Boolean("reset_comp", &f->reset_comp);
  read.Decimal("check_fail_loop_count_before_reset_comp",
               &f->check_fail_loop_count_before_reset_comp);
  read.Text("log_file_path", &f->log_file_path);
  read.Decimal("log_file_max_size", &f->log_file_max_size);
  read.Text("program_ctrl_process_name", &f->program_ctrl_process_name);
  read.Text("program_ctrl_command_line", &f->program_ctrl_command_line);
  read.Text("vyr_com_port", &f->vyr_com_port);
  read.Integer(std::string(kCheckAddrCountName), [&](int32_t count) {
    if (count < 1 || count > 64) return;
    for (int32_t i = 0; i < count; ++i) {
      read.Text(CheckAddrName(i), [f](QString t) { f->check_addr << t; });
    }
  });
}

void LoadSettingsForm(const QString& path, SettingsForm* form, QStringList* problems) {
  const std::string file = path.toStdString();
  if (!FileExists(file)) return;
  SettingsStore store;
  std::string error;
  if (!store.Open(file, &error)) {
    *problems << QString::fromStdString(error);
    return;
  }
  for (const std::string& p : store.Problems()) *problems << QString::fromStdString(p);
  LoadSettingsForm(store, form, problems);
}

bool SaveSettingsForm(const QString& path, const SettingsForm& f, const ShowMessage& show) {
  FormWriter w(path, show);
  if (!w.Boolean("connection_need_dial", f.connection_need_dial)) return false;
  if (!w.Text("connection_name", f.connection_name)) return false;

  // The two periods the daemon cannot use when 0 or less are checked and
  // then left as stored. The wait is hidden while dialling is chosen: the
  // daemon dials instead of waiting, and the user can neither see nor mend
  // the field, so it is neither checked nor written then.
  int32_t minutes = 0;
  if (!f.connection_need_dial) {
    if (!w.Convert(f.wait_time_after_start_m, 1, &minutes)) return false;
    if (minutes <= 0) {
      show(CheckMessage(
          "Значение времени ожидания установки соединения после загрузки ОС должно быть больше "
          "0."));
    } else if (!w.IntegerField("wait_time_after_start_s", f.wait_time_after_start_m, 60)) {
      return false;
    }
  }
  if (!w.Convert(f.check_ok_period_m, 1, &minutes)) return false;
  if (minutes <= 0) {
    show(CheckMessage("Значение периода проверки связи должно быть больше 0."));
  } else if (!w.IntegerField("check_ok_period_s", f.check_ok_period_m, 60)) {
    return false;
  }

  if (!w.IntegerField("check_wait_resp_s", f.check_wait_resp_s)) return false;
  if (!w.IntegerField("check_fail_period_s", f.check_fail_period_m, 60)) return false;
  if (!w.IntegerField("check_fail_loop_count", f.check_fail_loop_count)) return false;
  if (!w.Boolean("reset_modem", f.reset_modem)) return false;
  if (!w.Boolean("reset_comp", f.reset_comp)) return false;
  if (!w.IntegerField("check_fail_loop_count_before_reset_comp",
                      f.check_fail_loop_count_before_reset_comp)) {
    return false;
  }
  if (!w.Text("log_file_path", f.log_file_path)) return false;
  if (!w.Text("vyr_com_port", f.vyr_com_port)) return false;
  if (!w.IntegerField("log_file_max_size", f.log_file_max_size)) return false;
  if (!w.Text("program_ctrl_process_name", f.program_ctrl_process_name)) return false;
  if (!w.Text("program_ctrl_command_line", f.program_ctrl_command_line)) return false;
  // Entries beyond a shorter list stay in the file; the count hides them.
  if (!w.Integer(std::string(kCheckAddrCountName), static_cast<int32_t>(f.check_addr.size()))) {
    return false;
  }
  for (int i = 0; i < f.check_addr.size(); ++i) {
    if (!w.Text(CheckAddrName(i), f.check_addr[i])) return false;
  }
  return true;
}

}  // namespace vyr
