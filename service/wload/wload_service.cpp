#include "service/wload/wload_service.h"

#include "common/rpc/server.h"
#include "ziv/core/logs/logs.h"

namespace service::wload {

WLOADServiceConfig& ProcessWLOADServiceConfig() {
  static auto* r = new WLOADServiceConfig;
  return *r;
}

ziv::Error WebWloadService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) {
  if (!conf) {
    return ziv::Error("[WebWloadService] config is nil");
  }
  auto* c = dynamic_cast<WLOADServiceConfig*>(conf);
  if (!c) {
    return ziv::Error("[WebWloadService] config format error ");
  }
  common::rpc::RpcClientInit();
  app_ = &app;
  return {};
}

}  // namespace service::wload
