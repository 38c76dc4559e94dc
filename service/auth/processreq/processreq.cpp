#include "service/auth/processreq/processreq.h"

#include "common/rt/text.h"
#include "common/tolvutils/ctx_values.h"
#include "service/auth/processreq/actions.h"
#include "service/auth/processreq/login.h"
#include "service/auth/processreq/modifypwd.h"
#include "service/auth/processreq/mail.h"
#include "service/auth/processreq/result.h"
#include "service/auth/processreq/transport.h"
#include "ziv/conn_record.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"

namespace service::auth::processreq {

namespace {
std::atomic<const config::AuthServiceConfig*> g_authConf{nullptr};
std::shared_ptr<authController> g_controller;  // written once by the start, before any request
}  // namespace

std::vector<BeforeLoginCheck>& beforeLoginCheckFunc() {
  static auto* l = new std::vector<BeforeLoginCheck>;
  return *l;
}

const config::AuthServiceConfig* AuthConfig() { return g_authConf.load(); }
void KeepAuthConfig(const config::AuthServiceConfig* cfg) { g_authConf.store(cfg); }
std::shared_ptr<authController> AuthController() { return g_controller; }

void checkRemoteIP(Transaction& t) {
  int status = 0;
  if (common::tolvutils::GetValFromCtx(&t, "loginStatus", &status) || status != 1) return;
  const std::string ip = ClientIp(t);
  if (ip.empty()) return t.Stop(404);
  if (ip == common::tolvutils::GetRemoteIpFromCtx(&t)) return;
  ziv::core::logs::Error("[auth] invalid request remote ip.");
  ziv::DestroyRequestSession(t);
  t.Stop(404);
}

common::rt::Error InitProcessReq(ziv::Application& app, const config::AuthServiceConfig& cfg) {
  // 1. The record for the request processing.
  KeepAuthConfig(&cfg);
  // 2. The controller and its routes, then the client-address filter.
  g_controller = std::make_shared<authController>();
  authController& ctl = *g_controller;
  ctl.AddAction("Login", &Login);
  ctl.AddAction("QZLogin", &QZLogin);
  ctl.AddAction("CloudLogin", &CloudLogin);
  ctl.AddAction("ModifyPwd", &ModifyPwd);
  ctl.AddAction("GetPwdRule", &GetPwdRule);
  ctl.AddAction("Logout", &Logout);
  ctl.AddAction("SecondCertification", &SecondCertification);
  ctl.AddAction("SubmitInitAccount", &SubmitInitAccount);
  ctl.AddAction("HeartBeat", &HeartBeat);
  ctl.AddAction("KeepAlive", &KeepAlive);
  ctl.AddAction("MailPortal", &MailPortal);
  ctl.AddAction("MailDecode", &MailDecode);
  ctl.AddAction("GetMailParams", &GetMailParams);
  // In this order; a row whose path is not configured is left out ("/keepalive" is always there).
  static const std::string kKeepAlive = "/keepalive";
  const std::pair<const std::string*, const char*> routes[] = {
      {&cfg.QZLoginUrl, "post:QZLogin"},
      {&cfg.DefaultPage, "post:Login"},
      {&cfg.LogOutPage, "get:Logout"},
      {&cfg.ChallengeCodePage, "post:SecondCertification"},
      {&cfg.SubMitInitAccountURL, "post:SubmitInitAccount"},
      {&cfg.ModifyPwdReq, "post:ModifyPwd"},
      {&cfg.GetPwdRuleURL, "get:GetPwdRule"},
      {&cfg.HeartBeatURL, "get:HeartBeat"},
      {&kKeepAlive, "get:KeepAlive"},
      {&cfg.CloudPage, "get:CloudLogin"},
      {&cfg.LoginURL, "post:Login"},
      {&cfg.LogOutURL, "get:Logout"},
      {&cfg.MailPortal, "get:MailPortal"},
      {&cfg.MailDecode, "post:MailDecode"}};
  for (const auto& [path, mapping] : routes) {
    if (path->empty()) continue;
    if (auto err = app.Router(*path, g_controller, {mapping})) return err;
  }
  // The mail-parameter route comes with the decode route; without a path of its own it is left out.
  if (!cfg.MailDecode.empty()) {
    if (cfg.GetMailParamsURL.empty()) {
      ziv::core::logs::Warn("[mail] MailDecode is set without GetMailParamsURL: no mail-parameter route");
    } else if (auto err = app.Router(cfg.GetMailParamsURL, g_controller, {"get:GetMailParams"})) {
      return err;
    }
  }
  if (app.Filter("/*", ziv::core::FilterBeforeRoute, &checkRemoteIP)) {
    ziv::core::logs::Error("[auth] init auth login check filter failed.");
    return common::rt::Error("[auth] init auth login check filter failed.");
  }
  // 3. The pre-login checks.
  InitBeforeLoginChecks();
  // 4. The mail-link decipher library.
  InitMailLink();
  // 5. The AAA send and logout tasks, the link to the AAA service (waits until it stands) and the
  // transaction counter.
  StartAuthTasks();
  if (auto err = initMesh()) return err;
  initNumGen();
  return {};
}

}  // namespace service::auth::processreq
