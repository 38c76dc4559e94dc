#pragma once
#include "ziv/application.h"
#include "ziv/service.h"

namespace service::wcon {

// Configuration record of "WconService" (section "WconService" of ServiceConf).
struct WconServiceConfig : ziv::core::config::ConfigRecord {
};

// The process-wide record, existing from load time.
WconServiceConfig& ProcessWconServiceConfig();

class WconService final : public ziv::BaseService {
 public:
  WconService() : BaseService("WconService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;

 private:
  ziv::Application* app_ = nullptr;
};

}  // namespace service::wcon
