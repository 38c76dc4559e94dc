/*
 * Handlers that decode a payload from the master and pass its values on to process-wide settings.
 * A payload is decoded in full before anything is applied, so one bad member leaves the settings
 * as they were. Only the statistics listing answers with text; the others return nullopt and
 * report failures in the log. The snapshot handler runs its steps in a fixed order, and those
 * after reconChecks() count on the application and the authentication record being there.
 */
#include "mgmt/wcfg/worker/cfg/settings_cmds.h"

#include "mgmt/wcfg/worker/cfg/auth_cmds.h"
#include "common/rpc/server.h"
#include "mgmt/wcfg/worker/cfg/json_payload.h"
#include "mgmt/wcfg/worker/cfg/source_cmds.h"
#include "mgmt/wcfg/worker/cfg/timeout_cfg.h"
#include "service/security/captcha.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/router.h"
#include "ziv/core/utils/anomaly.h"
#include "ziv/core/utils/utils.h"

namespace mgmt::wcfg::worker::cfg {

namespace logs = ziv::core::logs;
namespace utils = ziv::core::utils;
namespace json = boost::json;

// ---- "0567" ----

Reply WcfgSlowAttackCheck(std::string_view payload, std::string_view) {
  logs::Debug("[wcfg] recv: %s", payload);
  JsonPayload p;
  std::string err;
  int64_t contentLen = 0, payloadLen = 0, packetNum = 0;
  if (!p.Parse(payload, err) ||
      !p.Ints({{"contentLen", &contentLen}, {"payloadLen", &payloadLen}, {"packetNum", &packetNum}}, err)) {
    logs::Error("[tolv_w-wcfg]failure to parse json, err=%s", err);
    return std::nullopt;
  }
  // Missing members were read as 0 and are applied too: {"contentLen":8} sets 8, 0, 0 and does not
  // keep the other two thresholds.
  utils::SetSlowAttackSettings(contentLen, payloadLen, packetNum);
  return std::nullopt;
}

// ---- "0563" ----

Reply WcfgCaptchaEnable(std::string_view payload, std::string_view) {
  JsonPayload p;
  std::string err;
  int64_t captEnable = 0;
  if (!p.Decode(payload, {{"captEnable", &captEnable}}, {}, err)) {
    logs::Error("[wcfg] failure to parse json, err=%s", err);
    return std::nullopt;
  }
  service::security::SetCaptchaSwitch(captEnable == 1);
  logs::Debug("[wcfg] WcfgCaptchaEnable CaptEnable: %d", captEnable);
  return std::nullopt;
}

// ---- exit-point statistics ----

Reply AddException(std::string_view payload, std::string_view) {
  JsonPayload p;
  std::string err, moduleName;
  int64_t point = 0;
  if (!p.Decode(payload, {{"point", &point}}, {{"moduleName", &moduleName}}, err)) {
    logs::Error("[exception] failure to parse json, err=%s", err);
    return std::nullopt;
  }
  utils::AnomalyStatics(moduleName, point);
  return std::nullopt;
}

Reply WcfgDisStatistics(std::string_view, std::string_view) {
  logs::Info("[wcfg] wcfg display statistics  start.");
  // With nothing recorded the answer is the text "null", which is still an answer, unlike the
  // nullopt of the other handlers.
  return utils::StaticInfosJson(utils::GetStaticInfos());
}

Reply WcfgResetStaticInfos(std::string_view, std::string_view) {
  logs::Debug("[wcfg] WcfgResetStaticInfos start.");
  utils::ResetStaticInfos();
  return std::nullopt;
}

// ---- "0E9D" ----

namespace {

// Each step of the snapshot applies one group of settings.
void reconDebugSwitch(const ReconInfo& r) { logs::SetDebugSwitch(logs::kModuleProcess, r.processLogSwitch); }

// The application and the authentication service's record must be present.
bool reconChecks() {
  ziv::Application* app = KeptApplication();
  if (!app || !app->Config) {
    logs::Error("[wcfg] application is nil");
    return false;
  }
  // Without the record the snapshot stops here, with its debug switch already applied.
  return FindAuthConfig() != nullptr;
}

// Dereferences the kept application without a test, so it may run only after reconChecks() has
// returned true.
void reconSessionTimeOut(const ReconInfo& r) { ApplyLoginTimeOut(*KeptApplication(), r.timeOut); }

void reconCaptchaAndSlowAttack(const ReconInfo& r) {
  logs::Debug("[wcfg] CaptEnable:%d", r.captEnable);
  // For this policy and the captcha only 1 means on; 2 or -1 switches them off.
  ziv::core::SetNoExistUrlPolicy(r.noUrlEnable == 1);
  service::security::SetCaptchaSwitch(r.captEnable == 1);
  utils::SetSlowAttackSettings(r.contentLen, r.payloadLen, r.packetNum);
}

// The RPC fetch servers of the snapshot.
void reconRpcServers(const ReconInfo& r) {
  logs::Debug("[wcfg] wrpc:%s", r.rpcServerInfo);
  common::rpc::SaveRpcServerInfo(r.rpcServerInfo, "");
}

}  // namespace

Reply WcfgReconciliation(std::string_view payload, std::string_view) {
  ReconInfo r;
  std::string err;
  if (!DecodeReconInfo(payload, r, err)) {
    logs::Error("[wcfg] failure to parse json, err=%s", err);
    return std::nullopt;
  }
  // Stands before the checks, so the switch takes effect even when there is no application yet. A
  // snapshot without the member switches it off.
  reconDebugSwitch(r);
  logs::Debug("[wcfg] recv reconciliation");
  if (!reconChecks()) return std::nullopt;
  // From here on, missing members are applied with their defaults: a snapshot without timeOut sets
  // the login lifetime to 0.
  ReconMaxUserNum(r.maxUserNum);
  reconSessionTimeOut(r);
  WcfgWarninghandle(r.warnEnable, r.warningCh, r.warningEn);
  ReconServerSources(r);
  ReconServerCert(r);
  ReconCaCertList(r.caCertList);
  reconCaptchaAndSlowAttack(r);
  ReconLockIp(r.retryInterval, r.retryTime, r.blockTime, r.enableLock);
  reconRpcServers(r);
  return std::nullopt;
}

}  // namespace mgmt::wcfg::worker::cfg
