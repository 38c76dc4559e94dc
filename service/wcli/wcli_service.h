#pragma once
#include "ziv/application.h"
#include "ziv/service.h"

namespace service::wcli {

// Configuration record of "WCLIService" (section "WCLIService" of ServiceConf).
struct WCLIServiceConfig : ziv::core::config::ConfigRecord {
};

// The process-wide record, existing from load time.
WCLIServiceConfig& ProcessWCLIServiceConfig();

class WCLIService final : public ziv::BaseService {
 public:
  WCLIService() : BaseService("WCLIService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;

 private:
  ziv::Application* app_ = nullptr;
};

}  // namespace service::wcli
