#include "mgmt/wcfg/worker/cfg/timeout_cfg.h"

#include <cstdint>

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
  // No range check; a product beyond 64 bits wraps instead of being undefined.
  const int64_t seconds = static_cast<int64_t>(static_cast<uint64_t>(minutes) * 60u);
  if (auto m = ziv::core::sessions::ProcessSessionManager()) m->SetSessionLifeTime(1, seconds);
  if (app.Config) app.Config->WebConf.SessionConf.StoreSessionLoginLifeTime(seconds);
}

}  // namespace mgmt::wcfg::worker::cfg
