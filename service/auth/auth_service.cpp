#include "service/auth/auth_service.h"

#include "ziv/core/logs/logs.h"

namespace service::auth {

AuthServiceConfig& ProcessAuthServiceConfig() {
  static auto* r = new AuthServiceConfig;
  return *r;
}

ziv::Error AdminAuthService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) {
  if (!conf) {
    return ziv::Error("the auth service config is nil");
  }
  auto* c = dynamic_cast<AuthServiceConfig*>(conf);
  if (!c) {
    return ziv::Error("the auth service config format error ");
  }
  app_ = &app;
  return {};
}

}  // namespace service::auth
