#include "service/wcon/wcon_service.h"

#include "ziv/core/logs/logs.h"

namespace service::wcon {

WconServiceConfig& ProcessWconServiceConfig() {
  static auto* r = new WconServiceConfig;
  return *r;
}

ziv::Error WconService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) {
  ziv::core::logs::Debug("[webconsole]service start");
  if (!conf) {
    return ziv::Error("[webconsole]config is nil");
  }
  auto* c = dynamic_cast<WconServiceConfig*>(conf);
  if (!c) {
    return ziv::Error("[webconsole]config format error ");
  }
  app_ = &app;
  return {};
}

}  // namespace service::wcon
