#include "mgmt/wcfg/worker/cfg/wcfg_service.h"

#include <atomic>

#include "mgmt/wcfg/worker/cfg/auth_cmds.h"
#include "mgmt/wcfg/worker/cfg/db_cmds.h"
#include "common/rpc/fetch.h"
#include "common/rpc/server.h"
#include "mgmt/wcfg/worker/cfg/json_payload.h"
#include "mgmt/wcfg/worker/cfg/no_exist_url.h"
#include "mgmt/wcfg/worker/cfg/fex_cmds.h"
#include "mgmt/wcfg/worker/cfg/rpc_cmds.h"
#include "mgmt/wcfg/worker/cfg/settings_cmds.h"
#include "mgmt/wcfg/worker/cfg/timeout_cfg.h"
#include "service/auth/certificate/certificate.h"
#include "ziv/core/logs/logs.h"

namespace mgmt::wcfg::worker::cfg {

namespace logs = ziv::core::logs;

namespace {
std::atomic<ziv::Application*> g_app{nullptr};
}

ziv::Application* KeptApplication() { return g_app.load(); }

ziv::Error WebCfgService::Start(ziv::core::config::ConfigRecord*, ziv::Application& app) {
  logs::Debug("[wcfg] service starts.");
  g_app.store(&app);
  static CmdChan handler;
  // Without the master's channels (a test) there is nothing to listen on; a task that cannot start is
  // a fault worth a line.
  if (auto err = cmd::worker::channel::ChanEpollRegister(&handler); err && err.Text().starts_with("cannot start"))
    logs::Error("[wcfg] %s", err);
  return {};
}

Reply CmdChan::ReceiveAndResponse(std::string_view payload, std::string_view code) {
  logs::Debug("[wcfg] work recv msg: %s", code);
  const auto& table = CommandTable();
  auto it = table.find(code);
  if (it == table.end()) return std::nullopt;
  return it->second(payload, code);
}

Reply WorkerGraceShutdown(std::string_view, std::string_view) {
  logs::Debug("[wcfg] Application close begin");
  if (auto* app = KeptApplication()) app->Close();
  logs::Debug("[wcfg] Application close end");
  return std::nullopt;
}

Reply DebugSwitch(std::string_view payload, std::string_view) {
  JsonPayload p;
  std::string err;
  int64_t proc = 0, stat = 0;
  if (!p.Parse(payload, err) || !p.Int("debug_process", proc) || !p.Int("debug_staticfile", stat)) {
    logs::Error("unmarshal fail");
    return std::nullopt;
  }
  logs::Info("worker receive debug switch %d %d", proc, stat);
  logs::SetDebugSwitch(logs::kModuleProcess, proc == 1);
  logs::SetDebugSwitch(logs::kModuleStaticFile, stat == 1);
  return std::nullopt;
}

const std::map<std::string, WcfgCallback, std::less<>>& CommandTable() {
  static const auto* table = new std::map<std::string, WcfgCallback, std::less<>>{
      {"2561", &WcfgMaxUserNum},
      {"050F", &WcfgWarningBanner},
      {"2566", &WcfgSetServerCACert},
      {"2556", &WcfgDisplayUsers},
      {"255D", &WcfgDisUserBrief},
      {"055f", &WcfgLockIp},
      {"2558", &WcfgDisLockIp},
      {"0000", &CapSet},
      {"CERT", &service::auth::certificate::CertOnRecvCa},
      {"DEBU", &DebugSwitch},
      {"0001", &WorkerGraceShutdown},
      {"0511", &WcfgNoExistUrlPolicy},
      {"0512", &WcfgTimeOutCfg},
      {"6100", &WcfgResetStaticInfos},
      {"0567", &WcfgSlowAttackCheck},
      {"0563", &WcfgCaptchaEnable},
      {"250C", &WcfgDisStatistics},
      {"EXPT", &AddException},
      {"0E9D", &WcfgReconciliation},
      // RPC fetch servers
      {"250E", &WcfgDisRpcInfo},
      {"RPC1", &common::rpc::SaveRpcServerInfo},
      {"RPC2", &common::rpc::ProcRpcCommMsg},
      // management-object channels
      {"2510", &WcfgDisChannel},
      // customisation store
      {"2514", &WcfgDisDbStatus},
  };
  return *table;
}

}  // namespace mgmt::wcfg::worker::cfg
