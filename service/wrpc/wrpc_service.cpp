#include "service/wrpc/wrpc_service.h"

#include "common/rpc/fetch.h"
#include "common/rpc/local_fetcher.h"
#include "common/rpc/server.h"
#include "common/tolvutils/convert.h"
#include "ziv/core/logs/logs.h"

namespace service::wrpc {

WRPCServiceConfig& ProcessWRPCServiceConfig() {
  static auto* r = new WRPCServiceConfig;
  return *r;
}

ziv::Error WebRpcService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) {
  if (!conf) {
    ziv::core::logs::Error("[wrpc]config is nil");
    return ziv::Error("[wrpc]config is nil");
  }
  auto* c = dynamic_cast<WRPCServiceConfig*>(conf);
  if (!c) {
    ziv::core::logs::Error("[wrpc]config format error");
    return ziv::Error("[wrpc]config format error");
  }
  common::rpc::SetLogException(c->LogException);
  common::tolvutils::SetCheckVsysEnable(c->CheckVsysEnable);
  common::tolvutils::SetCheckPermissionByTask(c->CheckPermissionByTask);
  (void)common::rpc::InitLocalFetcher(c->LocalFetcherPath);
  common::rpc::RpcClientInit();
  app_ = &app;
  return {};
}

}  // namespace service::wrpc
