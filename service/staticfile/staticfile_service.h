#pragma once
#include "ziv/application.h"
#include "ziv/service.h"

namespace service::staticfile {

// Configuration record of "StaticFileService" (section "StaticFileService" of ServiceConf).
struct StaticFileServiceConfig : ziv::core::config::ConfigRecord {
};

// The process-wide record, existing from load time.
StaticFileServiceConfig& ProcessStaticFileServiceConfig();

class StaticFileService final : public ziv::BaseService {
 public:
  StaticFileService() : BaseService("StaticFileService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;

 private:
  ziv::Application* app_ = nullptr;
};

}  // namespace service::staticfile
