/*
 * Collects the settings of the management services into one JSON object for the device page. Live
 * values come from the authentication configuration, the certificate list, the server sources, the
 * lock-out policy, the session manager and the session of the request. They are mostly read before
 * writing starts, and the remaining members are constants. A source that is absent yields a
 * default in place of an error, so the object has the same members every time.
 */
#include <cstdint>
#include <string>

#include "common/rt/json_writer.h"
#include "common/rt/text.h"
#include "common/tolvutils/ctx_values.h"
#include "mgmt/wcfg/worker/cfg/worker_vars.h"
#include "mgmt/wcfg/worker/cfgfunc/server_source.h"
#include "module/commfetch/commfetch.h"
#include "service/auth/certificate/certificate.h"
#include "service/auth/config/config.h"
#include "service/auth/lockip/lockip.h"
#include "service/security/captcha.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/manager.h"

namespace module::commfetch {

namespace logs = ziv::core::logs;

namespace {

constexpr int64_t kDefaultHttpsPort = 8443;

// Takes the port from the session value "DstPort", which is text. A missing value or one that is
// not a number is logged and answered with 8443. The number is not checked against the port range.
int64_t HttpsPort(Transaction* t) {
  std::string port;
  if (common::tolvutils::GetValFromCtx(t, "DstPort", &port)) {
    logs::Error("failure to get port from session");
    return kDefaultHttpsPort;
  }
  int64_t v = 0;
  if (!common::rt::ParseInt(port, v)) {
    logs::Error("failure to parse port=%s", port);
    return kDefaultHttpsPort;
  }
  return v;
}

// Cuts NUL characters from both ends and keeps those inside. For NUL, a, b, NUL the first other
// character is at 1 and the last at 2, so substr(1, 2) gives "ab". A text of NULs alone gives "",
// which the early return handles because no position is found.
std::string TrimNul(std::string s) {
  const size_t b = s.find_first_not_of('\0');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of('\0') - b + 1);
}

}  // namespace

std::string GetDeviceServiceData(Transaction* t, const std::string&) {
  namespace auth = service::auth;
  // May be null, so every read of cfg below tests it first and falls back to false, 0 or no texts.
  const auth::config::AuthServiceConfig* cfg = auth::config::BannerConfig();
  // Logs at each call while cfg is null, so a single answer can leave several warnings.
  auto notInit = [&] {
    if (!cfg) logs::Warn("cfg not init");
  };
  notInit();
  const bool alertEnable = cfg ? cfg->LoadWarningEnable() : false;
  notInit();
  notInit();
  const auto texts = cfg ? cfg->GetWarningTexts() : nullptr;
  notInit();
  const int64_t maxWeb = cfg ? cfg->LoadTotalMaxOnlineNum() : 0;
  notInit();
  const int64_t maxWebRange = cfg ? cfg->LoadDefaultMaxOnlineNum() : 0;
  const auto caNames = auth::certificate::GetCaCertFiles();
  const auto sources = mgmt::wcfg::worker::cfgfunc::ReadServerSources();
  const auto policy = auth::lockip::ProcessTables().GetPolicy();
  const auto manager = ziv::core::sessions::ProcessSessionManager();
  // Without a session manager the lifetime is 0, and webTimeOut below then shows 0 as well.
  const int64_t lifeTime = manager ? manager->GetSessionLifeTime(ziv::core::sessions::kStateLogin) : 0;

  std::string out;
  common::rt::JsonWriter w(out);
  // The order of the Key calls is the order of the members in the text, so a new member changes
  // the output at the place where it is inserted.
  w.BeginObject();
  w.Key("alertEnable").Bool(alertEnable);
  // The texts can be missing even when cfg exists; both languages then show an empty string.
  w.Key("alertInfoen").String(texts ? texts->En : std::string());
  w.Key("alertInfozh").String(texts ? texts->Ch : std::string());
  // A constant, like the other literal values in this object; changing a setting on the device
  // does not change it here.
  w.Key("authTimeOut").Int(60);
  w.Key("authTimes").Int(3);
  w.Key("caCertificate").BeginArray();
  for (const auto& n : caNames) w.String(n);
  w.EndArray();
  w.Key("certEnable").Bool(mgmt::wcfg::worker::cfg::VerifyPeerCertFlag() == 1);
  w.Key("ftpState").Bool(false);
  w.Key("httpsPort").Int(HttpsPort(t));
  w.Key("httpsState").Bool(true);
  w.Key("keyTimeInternal").Int(0);
  // The active name can be padded with NULs, which would otherwise end up in the JSON text.
  w.Key("localCertificate").String(TrimNul(mgmt::wcfg::worker::cfg::ActiveServerCertName()));
  w.Key("lockTime").Int(30);
  w.Key("loginCount").Int(3);
  w.Key("maxWebNumber").Int(maxWeb);
  w.Key("maxWebNumberRange").Int(maxWebRange);
  w.Key("minLength").Int(30);
  w.Key("northAPI").BeginObject()
      .Key("certificate").String("")
      .Key("configLock").Bool(false)
      .Key("connectionTTL").Int(90)
      .Key("httpPort").Int(80)
      .Key("httpServer").Bool(false)
      .Key("httpsPort").Int(8443)
      .Key("httpsServer").Bool(false)
      .Key("netconf").Bool(false)
      .Key("netconfPort").Int(830)
      .Key("restconf").Bool(false)
      .EndObject();
  w.Key("passwordManage").Bool(false);
  w.Key("passwordMaxValid").Int(999);
  w.Key("passwordValidDays").Int(90);
  w.Key("sftpStateIpv4").Bool(false);
  w.Key("sftpStateIpv6").Bool(false);
  w.Key("sshPortIpv4").Int(22);
  w.Key("sshPortIpv6").Int(22);
  w.Key("stelnetStateIpv4").Bool(false);
  w.Key("stelnetStateIpv6").Bool(false);
  w.Key("telnetState").Bool(false);
  w.Key("userLevel").Int(0);
  // Whole minutes with the rest dropped: a lifetime of 600 gives 10, and so does 659.
  w.Key("webTimeOut").Int(lifeTime / 60);
  w.Key("bindAllInterface").Bool(sources.AllInterface);
  w.Key("bindInterface").BeginArray();
  // With no interfaces the array is [""] and not []. The address list below has no such filler and
  // stays [].
  if (sources.Interfaces.empty()) w.String("");
  for (const auto& i : sources.Interfaces) w.String(i.Name);
  w.EndArray();
  w.Key("bindIp").BeginArray();
  for (const auto& a : sources.Addresses)
    w.BeginObject().Key("ip").String(a.AddressText()).Key("vpnInstance").String(a.VsysName).EndObject();
  w.EndArray();
  w.Key("captchaEnable").Bool(service::security::CaptchaSwitch());
  w.Key("lockIpCfg").BeginObject()
      .Key("enable").Bool(policy.LockIpEnable)
      .Key("retryInterval").Int(policy.RetryInterval)
      .Key("retryTime").Int(policy.RetryTime)
      .Key("blockTime").Int(policy.BlockTime)
      .EndObject();
  w.EndObject();
  return out;
}

}  // namespace module::commfetch
