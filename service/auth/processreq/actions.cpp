#include "service/auth/processreq/actions.h"

#include "module/commfetch/pwd_rule.h"

#include <memory>
#include <mutex>

#include "common/fex/fex.h"
#include "common/omsyslog/omsyslog.h"
#include "common/qodb/qodb.h"
#include "common/rt/text.h"
#include "common/tolvutils/ctx_values.h"
#include "service/auth/authcallback/authcallback.h"
#include "service/auth/lockip/lockip.h"
#include "service/auth/processreq/login.h"
#include "service/auth/processreq/processreq.h"
#include "service/auth/processreq/result.h"
#include "service/auth/processreq/transport.h"
#include "service/auth/userctl/userctl.h"
#include "ziv/conn_record.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/http/http.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/utils.h"

namespace service::auth::processreq {

namespace logs = ziv::core::logs;
namespace omsyslog = common::omsyslog;
using common::rt::Error;
using common::tolvutils::GetValFromCtx;
using ziv::core::sessions::Value;

namespace {

constexpr int64_t kChallengeWaitLifeTime = 360;  // 60 + 300
constexpr const char* kLogoutReason = "WEB_USER_LOGOUT";

std::string LoginPage() {
  const auto* cfg = AuthConfig();
  return cfg ? cfg->LoginPage : std::string();
}

// "loginStatus" as an integer; a missing or unreadable value counts as 0.
int LoginStatus(Transaction& t) {
  int status = 0;
  if (GetValFromCtx(&t, "loginStatus", &status)) return 0;
  return status;
}

std::string MaskedSessionId(const Transaction& t) {
  const auto& s = t.GetSession();
  return s ? ziv::core::utils::Anonymize(s->SessionID()) : std::string();
}

// Wipes what the request brought (body, parsed body, form fields) when the action ends.
struct WipeInputAtEnd {
  Transaction& t;
  ~WipeInputAtEnd() { WipeLoginInput(t); }
};

// Ends the login at the AAA service: a logout record with down reason 1, its answer awaited 20 s.
// The session is pinned meanwhile, so that it does not age out and send a logout of its own.
void logoutAtAaa(Transaction& t) {
  if (LoginStatus(t) != 1) {
    logs::Debug("[auth] status not logged in");
    return;
  }
  logs::Info("[auth] begin to logout, sessionId=%s", MaskedSessionId(t));
  auto req = std::make_shared<AdminDownReqMsg>();
  if (Error err = buildLogoutReq(&t, 1, *req)) {
    logs::Error("[auth] build logout request failed: %s", err);
    return;
  }
  AuthMsgPtr answer;
  Error err;
  {
    ziv::core::sessions::SessionPin pin(t.GetSession());
    err = processAuthMsg(req, kKeyTransNumber, ReplyWait(), &answer);
  }
  if (err) {
    logs::Error("[auth] error proc logout msg:%s", err);
    return;
  }
  auto down = std::dynamic_pointer_cast<AdminDownAckMsg>(answer);
  if (!down) {
    logs::Error("[auth] invalid logout msg");
    return;
  }
  if (down->Result != 0) logs::Warn("[auth] failure to logout");
}

}  // namespace

// ---- logout ----

void Logout(Transaction& t) {
  try {
    if (!IsMeshConnected()) t.Abort(500);
    logoutAtAaa(t);
  } catch (...) {
    // An abort (or a fault) still ends the session; its answer is the bare status, no redirect.
    logoutEndSteps(t, false);
    throw;
  }
  logoutEndSteps(t, true);
}

void logoutEndSteps(Transaction& t, bool redirect) {
  uint32_t destIndex = 0;
  if (!GetValFromCtx(&t, "destIndex", &destIndex)) userctl::DelOnlineUserByIndex(destIndex);
  std::string user, ip;
  Error userErr = common::tolvutils::GetAdminNameFromCtx(&t, user);
  if (userErr) logs::Error("[auth] get username form ctx failed:%s", userErr);
  Error ipErr = GetValFromCtx(&t, "remoteIP", &ip);
  if (ipErr) logs::Error("[auth] logout get remoteIP from ctx:%s", ipErr);
  if (userErr || ipErr) {
    logs::Warn("[auth] send logout log failed, err: %s", userErr ? userErr : ipErr);
  } else {
    omsyslog::Print(kLogoutReason, "%s %s", user, ip, omsyslog::SetOptionBySession(t.GetSession()));
  }
  const auto s = t.GetSession();
  if (!s) {
    logs::Warn("empty session in logout");
    return;
  }
  authcallback::CallCallBacksOnLogout(s);
  // Not logged in any more before it is destroyed: the destroy sends no second logout.
  s->Set("loginStatus", Value::Int(0));
  s->SetDestroyReason(kLogoutReason);
  const std::string lang = common::tolvutils::GetLangFromCtx(&t);
  // The removal cookie goes into the header before the redirect writes it.
  ziv::DestroyRequestSession(t);
  if (redirect) t.Redirect(302, LoginPage() + "?lang=" + lang);
}

// ---- challenge ----

void SecondCertification(Transaction& t) {
  WipeInputAtEnd wipe{t};
  if (LoginStatus(t) != 3) {
    t.Redirect(301, LoginPage());
    return;
  }
  {
    std::string token = t.GetForm("Token");
    std::string code = t.GetForm("verificationcode");
    const bool empty = token.empty() || code.empty();
    common::rt::WipeString(code);
    if (empty) {
      logs::Error("[auth] token or verificationCode is empty");
      t.Redirect(302, "error.html?msgFlag=510&lang=" + common::tolvutils::GetLangFromCtx(&t));
      return;
    }
  }
  // The answers of one address take turns like its logins; a locked address gets no further guesses at
  // the code: refused like a wrong code, nothing sent.
  LoginTurn turn;
  if (!turn.Take(t)) return;
  const std::string ip = ClientIp(t);
  if (lockip::LockIpEnable() && lockip::IsIpLocked(ip)) {
    std::string user;
    (void)GetValFromCtx(&t, "userName", &user);
    if (canPreLoginRecordLog(ip)) {
      omsyslog::Print("LOGINFAIL", "%s %s %s", user, ip, std::string("IP is being locked"),
                      omsyslog::SetOptionBySession(t.GetSession()));
    }
    t.Redirect(302, "login.html#/login?msgFlag=510&lang=" + common::tolvutils::GetLangFromCtx(&t));
    return;
  }
  auto req = std::make_shared<AdminAuthenReqMsg>();
  AuthMsgPtr answer;
  Error err = buildChallengeRequest(&t, *req);
  const auto s = t.GetSession();
  if (err) {
    logs::Error("[auth] build auth req failed: %s", err);
  } else if (!s) {
    logs::Error("[auth] second certification without a session");
  } else {
    {
      ziv::core::sessions::SessionPin pin(s);
      s->SetLifeTime(kChallengeWaitLifeTime);
      err = procAuthMsgByTransId(req, ChallengeWait(), &answer);
    }
    // A pass gives the logged-in lifetime (and the administrator's idle time-out) when it is handled.
    s->SetLifeTime(kAfterWaitLifeTime);
    if (err) logs::Error("[auth] second certification proc msg failed:%s", err);
  }
  req.reset();  // the code it carries is wiped now
  auto ack = std::dynamic_pointer_cast<AdminAuthenAckMsg>(answer);
  if (!err && !ack) {
    logs::Error("[auth] procSecondCertification type assert failed");
    err = Error("type assert failed");
  }
  if (err) {
    ziv::DestroyRequestSession(t);
    t.Abort(500);
  }
  if (ack->Result != 0) ack->FailReason = kReasonChallengeFail;
  dealAuthResult(ack, t, false);
}

// ---- first account ----

InitAccountFlags initAccountFlags(const bool* forceChangePwd, const bool* createTerminal) {
  InitAccountFlags f;
  if (forceChangePwd && !*forceChangePwd) f.IsForceChangePwd = 1;
  if (createTerminal && *createTerminal) {
    f.IsForceChangePwd = 1;
    f.ServiceType = 0x202;
  }
  return f;
}

bool isTerminalUserName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string terminalSetupScript(std::string_view name) {
  std::string s = "return\nsystem\naaa\nlocal-user ";
  s.append(name);
  s.append(" service-type http terminal\nq\nuser-interface console 0\nauthentication-mode aaa\n");
  return s;
}

namespace {

// Logs in as the new account and gives it the console on a command-line channel. Failures are only
// logged: the account exists by now.
void terminalSetup(Transaction& t, const std::string& name, const std::string& password) {
  // The name becomes a line of a script run on the device: a line feed in it would add commands.
  if (!isTerminalUserName(name)) {
    logs::Error("[auth] auto login refused: the user name holds a blank or a control character");
    return;
  }
  common::tolvutils::SetSessionLanguage(&t, GetLanguage(t));
  auto req = std::make_shared<AdminAuthenReqMsg>();
  {
    AdminAuthBody in;
    in.UserName = name;
    in.Password = password;
    if (Error err = buildAuthRequest(t, *req, in)) {
      logs::Error("[auto] failure to auto login, err=%s", err);
      return;
    }
  }
  LoginAuth(t, req, false);
  req.reset();
  int status = 0;
  if (GetValFromCtx(&t, "loginStatus", &status) || status != 1) {
    logs::Error("[auth] failure to auto login, status=%d", status);
    return;
  }
  uint32_t vsys = 0;
  if (GetValFromCtx(&t, "vsysID", &vsys)) {
    logs::Error("[auth] auto login without vsys");
    return;
  }
  common::fex::ConnOption opt;
  opt.Ctx = &t;
  opt.VpnId = vsys;
  common::fex::ConnPtr c;
  if (Error err = common::fex::GetConnManual(common::fex::WebCLI, opt, c)) {
    logs::Error("[auth] auto login get conn err=%s", err);
    return;
  }
  common::fex::Value answer;
  if (Error err = c->Send(terminalSetupScript(name), common::rt::Duration::zero(), answer)) {
    logs::Error("[auth] auto login exec cmd err=%s", err);
  }
  c->CloseConnManual();
}

void Forbidden(Transaction& t, std::string_view text) { ziv::core::http::Error(t.Output, text, 403); }

// The account's texts, wiped when the request ends.
struct AccountInput {
  std::string UserName, Password, PasswordAgain;
  ~AccountInput() {
    common::rt::WipeString(Password);
    common::rt::WipeString(PasswordAgain);
  }
};

}  // namespace

void SubmitInitAccount(Transaction& t) {
  WipeInputAtEnd wipe{t};
  auto ctl = AuthController();
  std::unique_lock<std::mutex> lk;
  if (ctl) lk = std::unique_lock<std::mutex>(ctl->authGlobalMutex);
  bool first = false;
  auto flag = common::qodb::GetFirstLoginFlag();
  Error flagErr = flag ? flag(first) : Error("no first-login flag");
  if (flagErr || !first) {
    logs::Warn("[auth] not fist login or waiting for configuration recovery,");
    Forbidden(t, "not first login, submit account is forbidden.");
    return;
  }
  AccountInput in;
  Error err = getJsonInputBody(t);
  if (!err) err = getInputBodyByKey(t, "username", in.UserName);
  if (!err) err = getInputBodyByKey(t, "password", in.Password);
  if (!err) err = getInputBodyByKey(t, "passwordAgain", in.PasswordAgain);
  // The records end a text at a NUL: the account made would not be the one asked for.
  if (!err && (HasNul(in.UserName) || HasNul(in.Password) || HasNul(in.PasswordAgain))) err = Error("NUL in a text");
  if (err) {
    logs::Error("[auth] invalid input");
    t.Abort(403);
  }
  bool force = false, terminal = false;
  const bool hasForce = !getInputBodyByKey(t, "forceChangePwd", force);
  const bool hasTerminal = !getInputBodyByKey(t, "createTerminal", terminal);
  const InitAccountFlags f = initAccountFlags(hasForce ? &force : nullptr, hasTerminal ? &terminal : nullptr);
  auto req = std::make_shared<AdminDefaultUserCreateReqMsg>();
  req->TransNumber = GenTransNum();
  req->UserName = in.UserName;
  req->Password = in.Password;
  req->PasswordConfirm = in.PasswordAgain;
  req->ServiceType = f.ServiceType;
  req->IsForceChangePwd = f.IsForceChangePwd;
  AuthMsgPtr answer;
  err = procAuthMsgByTransId(req, ReplyWait(), &answer);
  req.reset();
  if (err) {
    logs::Error("[auth] submit init account failed, err is %s", err);
    Forbidden(t, "submit init account failed.");
    return;
  }
  auto ack = std::dynamic_pointer_cast<AdminDefaultUserCreateAckMsg>(answer);
  if (!ack || ack->Result != 0) {
    logs::Error("[auth] submit init account failed, ret=%d, type=%t", ack ? ack->Result : 0u, ack != nullptr);
    Forbidden(t, "nac return failed, submit init account failed.");
    return;
  }
  if (f.ServiceType & 0x2) terminalSetup(t, in.UserName, in.Password);
}

// ---- heartbeat and keep-alive ----

void HeartBeat(Transaction& t) {
  if (common::tolvutils::CheckRequestLanguage(&t)) t.Abort(400);
  const auto s = t.GetSession();
  if (!s) {
    logs::Warn("[auth] heartbeat session is empty");
    t.Redirect(507, LoginPage());
    return;
  }
  int status = 0;
  const bool known = !GetValFromCtx(&t, "loginStatus", &status);
  if (known && status == 2) return;
  if (known && (status == 1 || status == 3)) {
    std::string data;
    if (authcallback::GetHeartBeatData(t, data)) t.Abort(400);
    (void)t.Output.WriteBody(data);
    return;
  }
  t.Redirect(507, LoginPage());
  logs::Warn("[auth] heartbeat session not login");
}

void GetPwdRule(Transaction& t) {
  (void)t.Output.WriteCompress(module::commfetch::GetUserPwdRule(&t, ""));
}

void KeepAlive(Transaction& t) {
  if (!t.GetSession()) {
    t.Redirect(507, LoginPage());
    return;
  }
  logs::Debug("[keepalive]sessionId=%s", MaskedSessionId(t));
  t.Output.SetSecurityHeader();
  (void)t.Output.WriteBody("");
}

}  // namespace service::auth::processreq
