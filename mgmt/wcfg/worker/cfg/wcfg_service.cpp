/*
 * Receives the master's commands and passes each to the function registered for its code. Start
 * keeps the application and registers one handler object with the worker's channel; from then on a
 * message goes from CmdChan through DispatchCommand and the table to a handler, whose optional
 * text is the reply. Handlers are plain functions, so those that need the application fetch it
 * with KeptApplication, which gives null until Start has run.
 */
#include "mgmt/wcfg/worker/cfg/wcfg_service.h"

#include <atomic>

#include "mgmt/wcfg/worker/cfg/auth_cmds.h"
#include "mgmt/wcfg/worker/cfg/db_cmds.h"
#include "mgmt/wcfg/worker/cfg/display_cmds.h"
#include "mgmt/wcfg/worker/cfg/source_cmds.h"
#include "common/rt/go.h"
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
// Not owned: the application must outlive every command that may still fetch it. Atomic because
// Start stores it while handlers may load it on another thread.
std::atomic<ziv::Application*> g_app{nullptr};
}

ziv::Application* KeptApplication() { return g_app.load(); }

ziv::Error WebCfgService::Start(ziv::core::config::ConfigRecord*, ziv::Application& app) {
  logs::Debug("[wcfg] service starts.");
  // Stored before the handler is registered, since a command may arrive as soon as registration
  // succeeds and would otherwise find no application.
  g_app.store(&app);
  // Static, so the address given to the channel stays valid after Start returns.
  static CmdChan handler;
  // Without the master's channels (a test) there is nothing to listen on; a task that cannot start is
  // a fault worth a line.
  if (auto err = cmd::worker::channel::ChanEpollRegister(&handler); err && err.Text().starts_with("cannot start"))
    logs::Error("[wcfg] %s", err);
  // Success is returned even when registration failed; the service then counts as started but gets
  // no commands from the channel.
  return {};
}

Reply CmdChan::ReceiveAndResponse(std::string_view payload, std::string_view code) {
  return DispatchCommand(CommandTable(), payload, code);
}

// The table is a parameter, so the look-up and the exception barrier work with a table other than
// the fixed one.
Reply DispatchCommand(const CommandMap& table, std::string_view payload, std::string_view code) {
  logs::Debug("[wcfg] work recv msg: %s", code);
  auto it = table.find(code);
  if (it == table.end()) return std::nullopt;
  // A fault of one command must not end the control loop (and with it "0001").
  try {
    return it->second(payload, code);
  } catch (...) {
    logs::Error("[wcfg] command %s failed, err=%s", code, common::rt::DescribeCurrentException());
    return std::nullopt;
  }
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
  // Both members are read before either switch is set, so a payload with one bad member changes
  // neither. A member that is absent is no error and leaves its 0, which turns that switch off.
  if (!p.Parse(payload, err) || !p.Int("debug_process", proc) || !p.Int("debug_staticfile", stat)) {
    logs::Error("unmarshal fail");
    return std::nullopt;
  }
  logs::Info("worker receive debug switch %d %d", proc, stat);
  // Only exactly 1 switches on; 2 is a valid integer but switches off.
  logs::SetDebugSwitch(logs::kModuleProcess, proc == 1);
  logs::SetDebugSwitch(logs::kModuleStaticFile, stat == 1);
  return std::nullopt;
}

const CommandMap& CommandTable() {
  // Built on the first call and never freed, so a command still running while the process exits
  // finds the table intact. Keys keep the letter case they are sent in: "055f" and "2cc5" are
  // found only in lower case, "2DA7" only in upper case.
  static const auto* table = new CommandMap{
      {"2561", &WcfgMaxUserNum},
      {"6100", &WcfgResetStaticInfos},
      {"0567", &WcfgSlowAttackCheck},
      {"0511", &WcfgNoExistUrlPolicy},
      {"050F", &WcfgWarningBanner},
      {"0512", &WcfgTimeOutCfg},
      {"055E", &WcfgServerSourceIp},
      {"0560", &WcfgServerSourceInterface},
      {"2562", &WcfgVerifyPeerCert},
      {"255C", &WcfgSetServerCert},
      {"2566", &WcfgSetServerCACert},
      {"0563", &WcfgCaptchaEnable},
      {"2DA7", &WcfgDisPageFile},
      {"2556", &WcfgDisplayUsers},
      {"250C", &WcfgDisStatistics},
      {"250E", &WcfgDisRpcInfo},
      {"255D", &WcfgDisUserBrief},
      {"2510", &WcfgDisChannel},
      {"2514", &WcfgDisDbStatus},
      {"2DA6", &WcfgSessionStatus},
      {"2563", &WcfgSessionConnStatus},
      {"255B", &WcfgSessionBrief},
      {"0E9D", &WcfgReconciliation},
      {"2557", &WcfgDisMemUsage},
      {"055f", &WcfgLockIp},
      {"2558", &WcfgDisLockIp},
      {"2cc5", &WcfgDisTaskTable},
      {"0000", &CapSet},
      {"DEBU", &DebugSwitch},
      {"0001", &WorkerGraceShutdown},
      {"CERT", &service::auth::certificate::CertOnRecvCa},
      {"EXPT", &AddException},
      {"RPC1", &common::rpc::SaveRpcServerInfo},
      {"RPC2", &common::rpc::ProcRpcCommMsg},
  };
  return *table;
}

}  // namespace mgmt::wcfg::worker::cfg
