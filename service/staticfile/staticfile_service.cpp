#include "service/staticfile/staticfile_service.h"

#include "ziv/core/logs/logs.h"

namespace service::staticfile {

StaticFileServiceConfig& ProcessStaticFileServiceConfig() {
  static auto* r = new StaticFileServiceConfig;
  return *r;
}

ziv::Error StaticFileService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) {
  if (!conf) {
    return ziv::Error("the staticfile service config is nil");
  }
  auto* c = dynamic_cast<StaticFileServiceConfig*>(conf);
  if (!c) {
    return ziv::Error("the staticfile service config format error");
  }
  app_ = &app;
  return {};
}

}  // namespace service::staticfile
