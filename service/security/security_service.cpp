#include "service/security/security_service.h"

#include "ziv/core/logs/logs.h"

namespace service::security {

SecurityServiceConfig& ProcessSecurityServiceConfig() {
  static auto* r = new SecurityServiceConfig;
  return *r;
}

ziv::Error SecurityService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) {
  if (!conf) {
    return ziv::Error("the security service config is nil");
  }
  auto* c = dynamic_cast<SecurityServiceConfig*>(conf);
  if (!c) {
    return ziv::Error("Security service config format err ");
  }
  app_ = &app;
  return {};
}

}  // namespace service::security
