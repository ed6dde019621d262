// The checks and conversions of the board's timing parameters as the user
// enters them: ranges, the PC reset width in milliseconds rounded to the
// board's 30 ms units, and the life message period the daemon is to use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device_link/protocol.h"

namespace vyr::config {

/// The entered parameters.
enum class ParamField { kPeriod, kModemWidth, kPcWidthMs, kStartDelay };

struct ParamRange {
  int32_t min;
  int32_t max;
};

/// 1..65535 s, 0..255 s, 0..7650 ms, 0..65534 s.
ParamRange RangeOf(ParamField field);

/// The field's name in the window's messages (Russian).
const char* WindowNameOf(ParamField field);

/// Reads a decimal integer: optional spaces around, an optional sign, digits.
/// nullopt for anything else, and for values outside 32 bits.
std::optional<int32_t> ParseInteger(std::string_view text);

/// Milliseconds to 30 ms units, to the nearest, halves to the even neighbour
/// (15 -> 0, 45 -> 2, 75 -> 2, 7650 -> 255). For 0..7650.
int32_t PcResetUnitsFromMs(int32_t ms);

/// The most the tools store as the life message period: a minute.
inline constexpr int32_t kLifeBeaconCapMs = 60000;

/// The life message period the tools store for a watchdog period: the
/// longest that feeds the board three times per period (LongestLifePeriodMs
/// in device_link/protocol.h), at most kLifeBeaconCapMs (1 -> 333,
/// 60 -> 20000, 181 -> 60000).
int32_t LifeBeaconPeriodMs(int32_t watchdog_period_s);

/// The page's fields as typed.
struct ParamInput {
  std::string period_s;
  std::string modem_width_s;
  std::string pc_width_ms;
  bool modem_reset_with_pc = false;
  bool auto_start = false;
  std::string start_delay_s;  // read only when auto_start
};

/// The outcome of the checks, which stop at the first failure.
struct ParamCheck {
  enum class Result { kOk, kNotANumber, kOutOfRange };
  Result result = Result::kOk;
  ParamField field = ParamField::kPeriod;  // the failing field
  DeviceParameters params;                 // when kOk

  bool ok() const { return result == Result::kOk; }
};

/// Checks period, modem width, PC width and (when auto_start) the delay in
/// that order; without auto_start the delay is 0xFFFF and its text unread.
ParamCheck CheckParamInput(const ParamInput& input);

/// The window's message for a failed check: "Введено некорректное значение."
/// or "Параметр "<name>" выходит за пределы допустимого диапазона.".
std::string WindowMessageOf(const ParamCheck& check);

/// The page's texts for a read record.
struct ParamTexts {
  std::string period_s;
  std::string modem_width_s;
  std::string pc_width_ms;
  bool modem_reset_with_pc = false;
  bool auto_start = false;
  std::string start_delay_s;  // "0" when there is no automatic start
};

ParamTexts TextsOf(const DeviceParameters& params);

}  // namespace vyr::config
