/*
 * Starts the gateway from its configuration record. The process-wide switches and the block list
 * are set first, then the routes are registered on one controller, and the local fetchers, the RPC
 * client, the NETCONF relay and, when command paths are configured, the CLI channels follow. A
 * route, relay or CLI pool that fails ends the start at once, with the earlier steps left in
 * place.
 */
#include "service/wrpc/wrpc_service.h"

#include "common/fex/fex.h"
#include "common/rpc/fetch.h"
#include "common/rpc/local_fetcher.h"
#include "common/rpc/server.h"
#include "common/tolvutils/convert.h"
#include "service/customized/customized.h"
#include "service/wrpc/wrpc.h"
#include "ziv/core/logs/logs.h"

namespace service::wrpc {

namespace logs = ziv::core::logs;

// Allocated once and never freed, so the reference stays valid even while other statics are
// destroyed at exit.
WRPCServiceConfig& ProcessWRPCServiceConfig() {
  static auto* r = new WRPCServiceConfig;
  return *r;
}

ziv::Error WebRpcService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) {
  if (!conf) {
    logs::Error("[wrpc]config is nil");
    return ziv::Error("[wrpc]config is nil");
  }
  // The store opens before the record is checked; the start goes on whatever it gives.
  (void)customized::InitCustomized();
  // A record of another type gives null here, before any switch has been touched.
  auto* c = dynamic_cast<WRPCServiceConfig*>(conf);
  if (!c) {
    logs::Error("[wrpc]config format error");
    return ziv::Error("[wrpc]config format error");
  }
  common::rpc::SetLogException(c->LogException);
  common::tolvutils::SetCheckVsysEnable(c->CheckVsysEnable);
  common::tolvutils::SetCheckPermissionByTask(c->CheckPermissionByTask);
  SetBlockList(c->BlockList);
  auto controller = std::make_shared<WRpcController>();
  std::vector<std::pair<std::string, std::string>> routes;
  for (const auto& p : c->WRpcServePath) routes.emplace_back(p, "post:WRpcServe");
  if (!c->PreLoginPath.empty()) routes.emplace_back(c->PreLoginPath, "get:GetPreLoginData");
  for (const auto& p : c->CmdFetcherPath) routes.emplace_back(p, "post:CmdFetchData");
  for (const auto& [pattern, mapping] : routes) {
    if (auto err = app.Router(pattern, controller, {mapping})) {
      logs::Error("[wrpc]router error");
      return ziv::Error("router error");
    }
  }
  (void)common::rpc::InitLocalFetcher(c->LocalFetcherPath);
  common::rpc::RpcClientInit();
  if (auto err = netconf::Init(c->NFConfig)) return err;
  if (!c->CmdFetcherPath.empty()) {
    // initFexCli: the display fetcher's channels
    if (auto err = common::fex::InitByDefault(common::fex::WebCLI)) {
      // A pool that was already set up counts as success; other errors end the start.
      if (!err.Is(common::fex::ErrPoolInitialized())) {
        logs::Error("[wrpc]failure to create cli pool, err=%s", err);
        return err;
      }
      logs::Debug("[wrpc]cli %s", common::fex::AsErrno(err)->ErrorMsg);
    }
  }
  // Reached only when no checked step failed, so a failed first start leaves app_ null.
  app_ = &app;
  return {};
}

void WebRpcService::HandleServerShutdownEvent() { (void)customized::CloseCustomized(); }

}  // namespace service::wrpc
