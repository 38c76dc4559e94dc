#pragma once
#include "ziv/application.h"
#include "ziv/service.h"

namespace service::security {

// Configuration record of "SecurityService" (section "SecurityService" of ServiceConf).
struct SecurityServiceConfig : ziv::core::config::ConfigRecord {
};

// The process-wide record, existing from load time.
SecurityServiceConfig& ProcessSecurityServiceConfig();

class SecurityService final : public ziv::BaseService {
 public:
  SecurityService() : BaseService("SecurityService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;
  // Closes every connection bound to the ended session.
  void HandleSessionDestroyEvent(const ziv::SessionPtr& s) override;

 private:
  ziv::Application* app_ = nullptr;
};

}  // namespace service::security
