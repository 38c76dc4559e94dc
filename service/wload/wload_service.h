#pragma once
#include "ziv/application.h"
#include "ziv/service.h"

namespace service::wload {

// Configuration record of "WebWloadService" (section "WebWloadService" of ServiceConf).
struct WLOADServiceConfig : ziv::core::config::ConfigRecord {
};

// The process-wide record, existing from load time.
WLOADServiceConfig& ProcessWLOADServiceConfig();

class WebWloadService final : public ziv::BaseService {
 public:
  WebWloadService() : BaseService("WebWloadService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;

 private:
  ziv::Application* app_ = nullptr;
};

}  // namespace service::wload
