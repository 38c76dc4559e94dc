#include "service/wcli/wcli_service.h"

#include "ziv/core/logs/logs.h"

namespace service::wcli {

WCLIServiceConfig& ProcessWCLIServiceConfig() {
  static auto* r = new WCLIServiceConfig;
  return *r;
}

ziv::Error WCLIService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) {
  if (!conf) {
    return ziv::Error("[webcli]config is nil");
  }
  auto* c = dynamic_cast<WCLIServiceConfig*>(conf);
  if (!c) {
    return ziv::Error("[webcli]config format error");
  }
  app_ = &app;
  return {};
}

}  // namespace service::wcli
