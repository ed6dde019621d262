// Writing the board's timing parameters so that the daemon's life message
// period (life_beakon_period_ms) stays safe for whichever watchdog period the
// board holds, whatever happens between the file and the board: a board that
// stops answering, a wrong acknowledgement, the tool or window ended halfway.
// Used by the window's device thread and by vyr_lumoctl alike.
#pragma once

#include <cstdint>
#include <string>

#include "device_link/board_session.h"

namespace vyr::config {

/// The rule of two reads alike and the reads by it
/// (device_link/board_session.h), as the daemon also takes the board's
/// period.
using vyr::ReadAgreedParams;
using vyr::ReadAgreement;

/// Before the board is written: stores the smallest of the life period the
/// daemon would use now (the stored one, or its default), the one for the
/// period the board holds (`held_period_s`, 0 when unknown) and the one for
/// `new_period_s`, so that the file is safe for the old and the new period
/// alike. *stored_ms gets the value stored. False with the reason in *error
/// when the settings file (created if missing) cannot be written.
bool StoreLifePeriodBeforeWrite(int32_t held_period_s, int32_t new_period_s,
                                const std::string& settings_path, int32_t* stored_ms,
                                std::string* error);

/// What became of a write.
struct ParamWriteResult {
  bool acknowledged = false;  // the board acknowledged the write
  bool read_back = false;     // two reads in a row agreed afterwards
  DeviceParameters held;      // what they showed
  bool holds_new_period = false;
  bool life_period_stored = false;  // the new period's life period is stored
  std::string error;                // why it could not be stored
};

/// Writes `params` (after StoreLifePeriodBeforeWrite); once the board has
/// acknowledged, reads it back and, only when it holds the new watchdog
/// period, stores the life period for that period in the settings file.
/// Otherwise the value stored before stays, which suits both periods.
ParamWriteResult WriteParamsAndStoreLifePeriod(BoardSession& session,
                                               const DeviceParameters& params,
                                               const std::string& settings_path);

}  // namespace vyr::config
