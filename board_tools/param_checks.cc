/*
 * Turns the typed timing parameters into a board record, and a record back into text.
 * CheckParamInput passes the fields one after another to ReadField, which parses the text and
 * compares the number with RangeOf; the first failure ends the check, and WindowMessageOf builds
 * its sentence from the result. TextsOf goes the opposite way for a record that was read. Nothing
 * here keeps state between calls.
 */
#include "board_tools/param_checks.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace vyr::config {

ParamRange RangeOf(ParamField field) {
  switch (field) {
    case ParamField::kPeriod:
      return {1, 65535};
    case ParamField::kModemWidth:
      return {0, 255};
    case ParamField::kPcWidthMs:
      return {0, 7650};
    case ParamField::kStartDelay:
      return {0, 65534};
  }
  return {0, 0};
}

const char* WindowNameOf(ParamField field) {
  switch (field) {
    case ParamField::kPeriod:
      return "Период срабатывания сторожа программы";
    case ParamField::kModemWidth:
      return "Длительность сигнала сброса модема";
    case ParamField::kPcWidthMs:
      return "Длительность сигнала сброса ПК";
    case ParamField::kStartDelay:
      return "Время ожидания от включения напряжения питания таймера до включения сторожа "
             "программы";
  }
  return "";
}

std::optional<int32_t> ParseInteger(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // The sign is taken off by hand because std::from_chars accepts a minus but no plus.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Only digits may follow the one sign. Without this loop "--5" would pass, since from_chars
  // would take the second minus itself.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // 64 bits hold the magnitude of the lowest int32_t, 2147483648, before it is negated; a longer
  // digit string makes from_chars report an error.
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(value);
}

int32_t PcResetUnitsFromMs(int32_t ms) {
  const int32_t units = ms / 30;
  const int32_t rest = ms % 30;
  // A remainder of 15 is an exact half and goes up only from an odd count: 105 ms gives 3 units,
  // rest 15, so 4.
  if (rest > 15 || (rest == 15 && units % 2 == 1)) return units + 1;
  return units;
}

int32_t LifeBeaconPeriodMs(int32_t watchdog_period_s) {
  // The cap is applied in 64 bits, before the narrowing cast.
  return static_cast<int32_t>(
      std::min<int64_t>(LongestLifePeriodMs(watchdog_period_s), kLifeBeaconCapMs));
}

namespace {

// Reads one field; false with *check filled when it fails.
bool ReadField(const std::string& text, ParamField field, int32_t* value, ParamCheck* check) {
  const std::optional<int32_t> number = ParseInteger(text);
  // Set before parsing, so that either failure names its field; after a success it is merely the
  // last field read.
  check->field = field;
  if (!number) {
    check->result = ParamCheck::Result::kNotANumber;
    return false;
  }
  const ParamRange range = RangeOf(field);
  if (*number < range.min || *number > range.max) {
    check->result = ParamCheck::Result::kOutOfRange;
    return false;
  }
  *value = *number;
  return true;
}

}  // namespace

ParamCheck CheckParamInput(const ParamInput& input) {
  ParamCheck check;
  DeviceParameters& p = check.params;
  int32_t pc_ms = 0;
  // The short-circuiting || fixes the order and leaves later fields unread after a failure.
  if (!ReadField(input.period_s, ParamField::kPeriod, &p.watchdog_period_s, &check) ||
      !ReadField(input.modem_width_s, ParamField::kModemWidth, &p.modem_reset_width_s, &check) ||
      !ReadField(input.pc_width_ms, ParamField::kPcWidthMs, &pc_ms, &check)) {
    return check;
  }
  // The range check has passed, so the result is at most 7650 / 30 = 255.
  p.pc_reset_width_30ms = PcResetUnitsFromMs(pc_ms);
  p.modem_reset_with_pc = input.modem_reset_with_pc;
  if (input.auto_start) {
    if (!ReadField(input.start_delay_s, ParamField::kStartDelay, &p.start_delay_s, &check))
      return check;
  } else {
    // A typed delay ends at 65534, so it can't be mistaken for this marker.
    p.start_delay_s = kNoAutoStart;
  }
  check.result = ParamCheck::Result::kOk;
  return check;
}

std::string WindowMessageOf(const ParamCheck& check) {
  switch (check.result) {
    case ParamCheck::Result::kOk:
      return {};
    case ParamCheck::Result::kNotANumber:
      return "Введено некорректное значение.";
    case ParamCheck::Result::kOutOfRange:
      return std::string("Параметр \"") + WindowNameOf(check.field) +
             "\" выходит за пределы допустимого диапазона.";
  }
  return {};
}

ParamTexts TextsOf(const DeviceParameters& p) {
  ParamTexts t;
  t.period_s = std::to_string(p.watchdog_period_s);
  t.modem_width_s = std::to_string(p.modem_reset_width_s);
  // Shows the rounded width: 45 ms typed is held as 2 units and comes back as "60".
  t.pc_width_ms = std::to_string(p.pc_reset_width_30ms * 30);
  t.modem_reset_with_pc = p.modem_reset_with_pc;
  t.auto_start = p.start_delay_s < kNoAutoStart;
  t.start_delay_s = t.auto_start ? std::to_string(p.start_delay_s) : "0";
  return t;
}

}  // namespace vyr::config
