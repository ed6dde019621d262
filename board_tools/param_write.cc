#include "board_tools/param_write.h"

#include <algorithm>

#include "board_tools/param_checks.h"
#include "board_tools/param_page.h"
#include "settings/settings.h"

namespace vyr::config {

bool StoreLifePeriodBeforeWrite(int32_t held_period_s, int32_t new_period_s,
                                const std::string& settings_path, int32_t* stored_ms,
                                std::string* error) {
  // The value the daemon would take from the file as it stands.
  int32_t safe = std::min(LoadSettings(settings_path, nullptr).life_beakon_period_ms,
                          LifeBeaconPeriodMs(new_period_s));
  if (held_period_s > 0) safe = std::min(safe, LifeBeaconPeriodMs(held_period_s));
  if (!WriteSetting(settings_path, &TParamRec::life_beakon_period_ms, safe, error)) return false;
  *stored_ms = safe;
  return true;
}

ParamWriteResult WriteParamsAndStoreLifePeriod(BoardSession& session,
                                               const DeviceParameters& params,
                                               const std::string& settings_path) {
  ParamWriteResult result;
  result.acknowledged = session.WriteParams(params);
  // Without the acknowledgement the board may hold either period; the value
  // stored before suits both, and a board that has stopped answering is not
  // waited for again.
  if (!result.acknowledged) return result;
  result.read_back = ReadAgreedParams(session, &result.held);
  result.holds_new_period =
      result.read_back && result.held.watchdog_period_s == params.watchdog_period_s;
  if (result.holds_new_period) {
    result.life_period_stored =
        StoreLifeBeaconPeriod(params.watchdog_period_s, settings_path, &result.error);
  }
  return result;
}

}  // namespace vyr::config
