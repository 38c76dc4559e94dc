/*
 * Sets the lifetime of logged-in sessions from a number of minutes. The command's payload is a
 * bare number, not JSON; the snapshot calls ApplyLoginTimeOut directly with its timeOut.
 */
#include "mgmt/wcfg/worker/cfg/timeout_cfg.h"

#include <cstdint>
#include <limits>

#include "common/rt/text.h"
#include "mgmt/wcfg/worker/cfg/json_payload.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/manager.h"

namespace mgmt::wcfg::worker::cfg {

namespace logs = ziv::core::logs;

Reply WcfgTimeOutCfg(std::string_view payload, std::string_view code) {
  logs::Debug("[wcfg] msgType %s set timeout :%s ", code, payload);
  ziv::Application* app = KeptApplication();
  if (!app) {
    logs::Error("[wcfg] tolv application is nil");
    return std::nullopt;
  }
  int64_t minutes = 0;
  if (!common::rt::ParseInt(payload, minutes)) {
    logs::Error("[wcfg] strconv atoi fail");
    return std::nullopt;
  }
  ApplyLoginTimeOut(*app, minutes);
  return std::nullopt;
}

void ApplyLoginTimeOut(ziv::Application& app, int64_t minutes) {
  // No range check; a product beyond 64 bits saturates (a wrapped one would age every session at once).
  int64_t seconds = 0;
  // 15 minutes become 900 seconds; 0 and negative values pass too, so -3 is stored as -180.
  if (__builtin_mul_overflow(minutes, int64_t{60}, &seconds))
    seconds = minutes < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  // The manager and the configuration each get the value if present; the absence of one does not
  // keep it from the other.
  if (auto m = ziv::core::sessions::ProcessSessionManager()) m->SetSessionLifeTime(1, seconds);
  if (app.Config) app.Config->WebConf.SessionConf.StoreSessionLoginLifeTime(seconds);
}

}  // namespace mgmt::wcfg::worker::cfg
