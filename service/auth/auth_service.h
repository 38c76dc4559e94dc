#pragma once
#include "ziv/application.h"
#include "ziv/service.h"

namespace service::auth {

// Configuration record of "AdminAuthService" (section "AdminAuthService" of ServiceConf).
struct AuthServiceConfig : ziv::core::config::ConfigRecord {
};

// The process-wide record, existing from load time.
AuthServiceConfig& ProcessAuthServiceConfig();

class AdminAuthService final : public ziv::BaseService {
 public:
  AdminAuthService() : BaseService("AdminAuthService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;

 private:
  ziv::Application* app_ = nullptr;
};

}  // namespace service::auth
