/*
 * Carries out commands that set or show authentication and transfer state. A setting handler
 * decodes its payload into locals first and gives up on a decoding error before it changes
 * anything; it then writes to a configuration record of the kept application or calls the
 * certificate or lock-out service. Failures are only logged: setting handlers return no answer in
 * either case, while display handlers return JSON text. The Recon functions take values that are
 * already decoded and share the lookups, narrowing and lock-out step of the handlers.
 */
#include "mgmt/wcfg/worker/cfg/auth_cmds.h"

#include "mgmt/wcfg/worker/cfg/json_payload.h"
#include "mgmt/wcfg/worker/cfg/worker_vars.h"
#include "service/auth/certificate/certificate.h"
#include "service/auth/lockip/lockip.h"
#include "service/auth/userctl/userctl.h"
#include "service/wload/wload_service.h"
#include "ziv/core/logs/logs.h"

namespace mgmt::wcfg::worker::cfg {

namespace logs = ziv::core::logs;
using service::auth::config::AuthServiceConfig;

// Tells two failures apart in the log: a section that is present but null has its own message,
// while a missing application, a missing section and a record of another type share the general
// one. The pointer returned is the one the configuration holds, so the caller must not delete it.
AuthServiceConfig* FindAuthConfig(bool quiet) {
  ziv::Application* app = KeptApplication();
  if (app && app->Config) {
    const auto& sections = app->Config->ServiceConf;
    auto it = sections.find("AdminAuthService");
    if (it != sections.end()) {
      if (!it->second) {
        if (!quiet) logs::Error("[wcfg] authConf is nil.");
        return nullptr;
      }
      if (auto* c = dynamic_cast<AuthServiceConfig*>(it->second)) return c;
    }
  }
  if (!quiet) logs::Error("[wcfg] get AdminAuthService config failed");
  return nullptr;
}

service::wload::WLOADServiceConfig* FindWloadConfig() {
  ziv::Application* app = KeptApplication();
  if (!app || !app->Config) return nullptr;
  const auto& sections = app->Config->ServiceConf;
  auto it = sections.find("WebWloadService");
  // dynamic_cast turns a null pointer or a record of another type into nullptr, so neither needs a
  // check of its own.
  return it == sections.end() ? nullptr : dynamic_cast<service::wload::WLOADServiceConfig*>(it->second);
}

// ---- "2561" ----

Reply WcfgMaxUserNum(std::string_view payload, std::string_view) {
  logs::Debug("[wcfg] set max user num  :%s len:%d", payload, payload.size());
  // FindAuthConfig would fail here as well; the separate check only gives this case its own
  // message.
  if (!KeptApplication()) {
    logs::Error("[wcfg] tolv application is nil");
    return std::nullopt;
  }
  AuthServiceConfig* c = FindAuthConfig();
  if (!c) return std::nullopt;
  int64_t n = 0;
  if (!Atoi(payload, n)) logs::Error("strconv atoi fail");  // goes on with what the reading gave
  // The cast keeps the low 16 bits: 70000 is stored as 70000 - 65536 = 4464, and -1 as 65535.
  c->StoreTotalMaxOnlineNum(static_cast<uint16_t>(n));
  return std::nullopt;
}

void ReconMaxUserNum(int64_t maxUserNum) {
  // Quiet lookup: without the section the step does nothing and logs nothing. The value is
  // narrowed as in WcfgMaxUserNum.
  if (AuthServiceConfig* c = FindAuthConfig(true)) c->StoreTotalMaxOnlineNum(static_cast<uint16_t>(maxUserNum));
}

// ---- "050F" ----

void WcfgWarninghandle(int64_t enable, std::string_view warningCh, std::string_view warningEn) {
  std::string ch, en;
  // Both texts are decoded before either result is tested; joined in one condition, a failure of
  // the first would leave the second undecoded. A failure does not stop the command: what was
  // decoded is used, and an empty result falls back to the default.
  const bool chOk = Base64Text(warningCh, ch);
  const bool enOk = Base64Text(warningEn, en);
  if (!chOk || !enOk) logs::Error("[wcfg] base64 decode fail");
  logs::Debug("[wcfg] warning cn=%s, en=%s", ch, en);
  AuthServiceConfig* c = FindAuthConfig();
  if (!c) return;
  service::auth::config::SetBannerConfig(c);
  logs::Debug("[wcfg] warning banner enable=%d", enable);
  // The texts first: a reader that sees the switch on finds the texts that go with it.
  c->SetWarningTexts(en.empty() ? c->WarningInfoEnDefault : en, ch.empty() ? c->WarningInfoChDefault : ch);
  // Any value but 0 switches the banner on, so 2 and -1 do too.
  c->StoreWarningEnable(enable != 0);
}

Reply WcfgWarningBanner(std::string_view payload, std::string_view) {
  JsonPayload p;
  std::string err, en, ch;
  // A member missing from the payload keeps these starting values: {"warnEnable":0} switches the
  // banner off and also puts both default texts back.
  int64_t enable = 0;
  if (!p.Decode(payload, {{"warnEnable", &enable}}, {{"warningEn", &en}, {"warningCh", &ch}}, err)) {
    logs::Error("[wcfg] failure to parse json, err=%s", err);
    return std::nullopt;
  }
  WcfgWarninghandle(enable, ch, en);
  return std::nullopt;
}

// ---- "2566" ----

Reply WcfgSetServerCACert(std::string_view payload, std::string_view) {
  JsonPayload p;
  std::string err, name;
  int64_t optType = 0;
  if (!p.Decode(payload, {{"optType", &optType}}, {{"caCertName", &name}}, err)) {
    logs::Error("[wcfg] failure to parse json, err=%s", err);
    return std::nullopt;
  }
  logs::Debug("[wcfg] caCertName:%s, optType:%d.", name, optType);
  namespace cert = service::auth::certificate;
  // Only 0 adds; every other optType, 3 as well as 1, deletes.
  if (auto e = optType == 0 ? cert::AddCaCert(name) : cert::DeleteCaCert(name)) {
    logs::Error("[wcfg] set server ca cert error, error:%s", e);
  }
  return std::nullopt;
}

// Adds only: a name already held but missing from the list stays. The result of each add is
// dropped, so one refused name does not keep the following ones out.
void ReconCaCertList(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    logs::Debug("[wcfg] CaCertName:%s", n);
    (void)service::auth::certificate::AddCaCert(n);
  }
}

// ---- online administrators ----

Reply WcfgDisplayUsers(std::string_view, std::string_view) {
  logs::Info("[wcfg] WcfgDisplayUsers start.");
  return service::auth::userctl::UserDetailInfosJson(service::auth::userctl::GetUserDetailInfo());
}

Reply WcfgDisUserBrief(std::string_view, std::string_view) {
  logs::Info("[wcfg] WcfgDisUserBrief start.");
  return service::auth::userctl::UserBriefInfosJson(service::auth::userctl::GetUserBriefInfo());
}

// ---- lock-out ----

void setLockIp(int64_t retryInterval, int64_t retryTime, int64_t blockTime, int64_t enableLock) {
  logs::Debug("[wcfg] setLockIp retryInterval:%d, retryTime:%d, blockTime:%d, enableLock:%d", retryInterval,
              retryTime, blockTime, enableLock);
  // Exactly 1 enables. On the other branch the three values are not passed on, so a disabling
  // command cannot set them for later.
  if (enableLock == 1) {
    service::auth::lockip::EnableLockIp(retryInterval, retryTime, blockTime);
  } else {
    service::auth::lockip::DisableLockIp();
  }
}

Reply WcfgLockIp(std::string_view payload, std::string_view) {
  logs::Debug("[wcfg] WcfgLockIp recv: %s", payload);
  JsonPayload p;
  std::string err;
  // Missing members count as 0, so the payload {} disables the lock-out.
  int64_t retryInterval = 0, retryTime = 0, blockTime = 0, enableLock = 0;
  // Parse must succeed before Ints reads the members; one member of the wrong type refuses the
  // whole command, and the policy in force stays.
  if (!p.Parse(payload, err) || !p.Ints({{"retryInterval", &retryInterval}, {"retryTime", &retryTime},
                                         {"blockTime", &blockTime}, {"enableLock", &enableLock}},
                                        err)) {
    logs::Error("[wcfg] failure to parse json, err=%s", err);
    return std::nullopt;
  }
  setLockIp(retryInterval, retryTime, blockTime, enableLock);
  return std::nullopt;
}

void ReconLockIp(int64_t retryInterval, int64_t retryTime, int64_t blockTime, int64_t enableLock) {
  logs::Debug("[wcfg] RetryInterval:%d, RetryTime:%d, BlockTime:%d, EnableLock:%d", retryInterval, retryTime,
              blockTime, enableLock);
  setLockIp(retryInterval, retryTime, blockTime, enableLock);
}

Reply WcfgDisLockIp(std::string_view payload, std::string_view) {
  logs::Debug("[wcfg] WcfgDisLockIp recv: %s", payload);
  return service::auth::lockip::LockIpInfosJson(service::auth::lockip::GetLockIpInfos());
}

// ---- "0000" ----

Reply CapSet(std::string_view payload, std::string_view) {
  JsonPayload p;
  std::string err;
  // Absent members stay 0, which is not the same as -1: below, -1 leaves a stored capacity alone,
  // while 0 is stored.
  int64_t socketMax = 0, sessionMax = 0, userMax = 0, uploadMax = 0, uploadCache = 0, downloadMax = 0,
          downloadCache = 0, strategy = 0;
  if (!p.Parse(payload, err) ||
      !p.Ints({{"http_socket_max_num", &socketMax}, {"http_session_max_num", &sessionMax},
               {"http_user_max_num", &userMax}, {"http_upload_max_num", &uploadMax},
               {"http_upload_file_cache_size", &uploadCache}, {"http_download_max_num", &downloadMax},
               {"http_download_file_cache_size", &downloadCache}, {"http_worker_strategy", &strategy}},
              err)) {
    logs::Error("unmarshal fail");
    return std::nullopt;
  }
  // The socket and session maxima go no further than these log lines.
  logs::Debug("[wcfg] set http_socket_max_num %d", socketMax);
  logs::Debug("[wcfg] set http_session_max_num %d", sessionMax);
  logs::Debug("[wcfg] set http_user_max_num %d", userMax);
  logs::Debug("[wcfg] set http_upload_max_num %d", uploadMax);
  logs::Debug("[wcfg] set http_upload_file_cache_size %d", uploadCache);
  logs::Debug("[wcfg] set http_download_max_num %d", downloadMax);
  logs::Debug("[wcfg] set http_download_file_cache_size %d", downloadCache);
  logs::Debug("[wcfg] set http_worker_strategy %d", strategy);
  if (userMax != -1) {
    // A missing authentication section is passed over in silence, and the settings after it are
    // still applied.
    if (AuthServiceConfig* c = FindAuthConfig(true)) c->StoreDefaultMaxOnlineNum(static_cast<uint16_t>(userMax));
  }
  if (auto* w = FindWloadConfig()) {
    using W = service::wload::WLOADServiceConfig;
    // The first element names std::pair so that the braced ones after it take its type; each pairs
    // a received value with the address of its field in the record.
    for (auto [value, field] : {std::pair{uploadMax, &w->UploadMaxNum}, {uploadCache, &w->UploadFileCacheSize},
                                {downloadMax, &w->DownloadMaxNum}, {downloadCache, &w->DownloadFileCacheSize}}) {
      if (value != -1) W::Store(*field, value);
    }
  }
  // Stored without the -1 test used above: here -1 is itself a value of the setting and replaces
  // an earlier one.
  SetWorkerStrategySetting(strategy);
  return std::nullopt;
}

}  // namespace mgmt::wcfg::worker::cfg
