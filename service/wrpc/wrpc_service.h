#pragma once
#include "ziv/application.h"
#include "ziv/service.h"

namespace service::wrpc {

// Configuration record of "WebRpcService" (section "WebRpcService" of ServiceConf).
struct WRPCServiceConfig : ziv::core::config::ConfigRecord {
};

// The process-wide record, existing from load time.
WRPCServiceConfig& ProcessWRPCServiceConfig();

class WebRpcService final : public ziv::BaseService {
 public:
  WebRpcService() : BaseService("WebRpcService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;

 private:
  ziv::Application* app_ = nullptr;
};

}  // namespace service::wrpc
