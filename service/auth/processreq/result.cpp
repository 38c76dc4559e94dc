/*
 * Carries out the AAA service's verdict on a login. A pass and a challenge both go through
 * renewForResult and then writeAuthResData, with status 1 or 3; only a pass goes on to the online
 * entry, the success record and the login callbacks. A failure leaves the login attributes alone,
 * writes its log record and may lock the client address. The answer is written last, in a form
 * chosen by comparing the request's path with the configured ones: a page, a redirect, a JSON body
 * or a mail response. Much of the data passes through the session, so the steps depend on their
 * order.
 */
#include "service/auth/processreq/result.h"

#include <chrono>

#include "common/omsyslog/omsyslog.h"
#include "common/rpc/rights.h"
#include "common/rt/format.h"
#include "common/rt/json_writer.h"
#include "common/rt/text.h"
#include "common/tolvutils/ctx_values.h"
#include "common/vsys/vsys.h"
#include "service/auth/authcallback/authcallback.h"
#include "service/auth/lockip/lockip.h"
#include "service/auth/processreq/login.h"
#include "service/auth/processreq/mail.h"
#include "service/auth/processreq/processreq.h"
#include "service/auth/userctl/userctl.h"
#include "ziv/conn_record.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/manager.h"
#include "ziv/core/utils/utils.h"

namespace service::auth::processreq {

namespace logs = ziv::core::logs;
namespace omsyslog = common::omsyslog;
using common::rt::Error;
using common::tolvutils::GetValFromCtx;
using ziv::core::sessions::Value;

// Without a request, or when no address can be read from it, the string stays empty; callers get
// no error.
std::string ClientIp(const Transaction& t) {
  std::string ip, port, vpn;
  if (t.Input.HttpRequest) ziv::GetClientIp(*t.Input.HttpRequest, ip, port, vpn);
  return ip;
}

namespace {

// The request's path is the configured one (both lower-cased; an empty field matches nothing).
bool PathIs(const Transaction& t, const std::string& configured) {
  if (configured.empty()) return false;
  return t.Input.RoutePath() == common::rt::ToLower(configured);
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. from must not be empty, as it would then match at every step without end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

}  // namespace

std::string LoginDataJson(const LoginData& d) {
  std::string out;
  common::rt::JsonWriter(out)
      .BeginObject()
      .Key("kroyToken").String(d.KROYToken)
      .Key("pwdChange").Uint(d.PwdChange)
      .Key("code").String(d.Code)
      .Key("message").String(d.Message)
      .EndObject();
  return out;
}

// The text goes into the "LOGINFAIL" record only. The client gets a general code such as "508"
// from writeAuthFail, whatever the reason.
const char* FailReasonText(uint32_t reason) {
  switch (reason) {
    case 130: case 132: case 133: case 147: case 148: return "Incorrect username or password";
    case 136: case 519: return "Account is being locked";
    case 1006: return "Admin ip binding check fail";
    case kReasonNoPermission: return "No permission";
    case kReasonChallengeFail: return "Challenge check fail";
    default: return "Other reason";
  }
}

// Narrower than the table of texts: 136, 519 and kReasonNoPermission have a text but do not count,
// and neither does a reason unknown to both switches.
bool FailReasonCounts(uint32_t reason) {
  switch (reason) {
    case 130: case 132: case 133: case 147: case 148: case 1006: case kReasonChallengeFail: return true;
    default: return false;
  }
}

void WriteJsonBody(Transaction& t, const std::string& json) {
  // Headers go out ahead of the body, so the type has to be set before the write.
  t.Output.SetHeader("Content-Type", "application/json; charset=utf-8");
  (void)t.Output.WriteCompress(json);
}

void WritePage(Transaction& t, const std::string& html) {
  t.Output.SetHeader("Content-Type", "text/html; charset=utf-8");
  (void)t.Output.WriteCompress(html);
}

// Both reads may fail without harm to the answer: the token then stays empty and PwdChange 0.
// Message is left empty here.
LoginData wrapperLoginByCtx(Transaction& t, const std::string& code) {
  LoginData d;
  (void)common::tolvutils::GetTokenFromCtx(&t, d.KROYToken);
  (void)GetValFromCtx(&t, "pwdChange", &d.PwdChange);
  d.Code = code;
  return d;
}

void writeLoginBody(Transaction& t, const std::string& code) { WriteJsonBody(t, LoginDataJson(wrapperLoginByCtx(t, code))); }

void setPavoErrorPage(Transaction& t, const std::string& code) {
  const auto* cfg = AuthConfig();
  std::string page = cfg ? cfg->PavolinePage : std::string();
  // Works by exact text: with code "508" the page's msgFlag = "" becomes msgFlag = "508", and a
  // page without that text goes out unchanged. With no configuration the page is empty.
  WritePage(t, ReplaceAll(std::move(page), "msgFlag = \"\"", common::rt::Format("msgFlag = \"%s\"", code)));
}

Error renewForResult(Transaction& t, int status, bool pwdExpire) {
  const auto s = t.GetSession();
  if (!s) return Error("nil session");
  auto mgr = ziv::core::sessions::ProcessSessionManager();
  // Kept before the renewal, which gives the session another id; the log line below names the
  // former one.
  const std::string former = s->SessionID();
  if (!mgr || !mgr->RenewHeld(t.Output, *t.Input.HttpRequest, s)) return Error("session ended during the login");
  // Set on the session rather than passed along: wrapperLoginByCtx reads "pwdChange" back when it
  // builds the login body.
  if (pwdExpire) s->Set("pwdChange", Value::Uint32(2));
  logs::Info("renew sessionId=%s, auth status=%d, pwd expire=%t", ziv::core::utils::Anonymize(former), status, pwdExpire);
  return common::tolvutils::SetToken(&t);
}

Error writeAuthResData(const AdminAuthenAckMsg& ack, Transaction& t, int status) {
  const auto s = t.GetSession();
  if (!s) return Error("get session failed");
  logs::Info("[auth] login success ugId=%d, userLevel=%d, ack srcIndex=%d, ack destIndex=%d, userName=%s",
             ack.UserGroupID, ack.UserLevel, ack.SourceIndex, ack.DestIndex, ack.UserName);
  AdoptAttempt(t);
  s->Set("loginStatus", Value::Int(status));
  s->Set("vsysID", Value::Uint32(ack.VsysID));
  s->Set("userName", Value::Text(ack.UserName));
  // The ack is written from the AAA service's side, so its source is the worker's destination. An
  // ack with source 6 and destination 5 gives "destIndex" 6 and "srcIndex" 5. Forced logouts and
  // LoginIsLive find the session by "destIndex", so the two must not be exchanged.
  s->Set("destIndex", Value::Uint32(ack.SourceIndex));
  s->Set("srcIndex", Value::Uint32(ack.DestIndex));
  s->Set("loginTime", Value::Int64(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count()));
  s->Set("userLevel", Value::Uint32(ack.UserLevel));
  s->Set("remoteIP", Value::Text(ClientIp(t)));
  s->Set("vrId", Value::Uint32(ack.VrID));
  s->Set("fileAuthorType", Value::Uint32(ack.FileAuthorType));
  s->Set("transID", Value::Uint32(ack.TransID));
  s->Set("taskID", Value::Uint32(ack.TaskID));
  s->Set("Protocol", Value::Text("https"));
  s->Set("userGroupId", Value::Uint32(ack.UserGroupID));
  s->Set("userGroupName", Value::Text(common::rpc::GetUgNameById(ack.UserGroupID)));
  // The logged-in lifetime, also for a session that was logged in already (its own lifetime was
  // shortened for the wait), then the administrator's idle time-out.
  s->UpdateState(ziv::core::sessions::kStateLogin);
  if (auto mgr = ziv::core::sessions::ProcessSessionManager()) {
    s->SetLifeTime(mgr->GetSessionLifeTime(ziv::core::sessions::kStateLogin));
  }
  // Comes after the general lifetime so that it wins; 0 means the verdict sets none and the
  // general one stays.
  if (ack.IdleTimeout != 0) s->SetLifeTime(ack.IdleTimeout);
  std::string vsysName;
  // The lookup takes 16 bits, so only the low half of the id is used: 0x10002 is looked up as 2. A
  // failed lookup is logged and the login goes on.
  if (Error err = common::vsys::GetVsysNameByVsysId(static_cast<uint16_t>(ack.VsysID & 0xFFFF), vsysName)) {
    logs::Error("get vsys name failed, err=%s", err);
  }
  s->Set("vsysName", Value::Text(vsysName));
  s->Set("transNumber", Value::Uint32(ack.TransNumber));
  s->Set("LastAuthMethod", Value::Text(ack.AuthenMethod == 2 ? "local" : "others"));
  s->Set("LastLoginFailedIp", Value::Text(ack.LastLoginIp));
  s->Set("LastLoginFailedCount", Value::Uint32(ack.LoginFailCnt));
  s->Set("LastLoginFailedTime", Value::Uint32(ack.LastLoginTime));
  // New, empty maps at each result, so nothing held under these two keys before the login carries
  // over to it.
  s->Set("rightCache", Value::Map(std::make_shared<ziv::core::sessions::ConcurrentMap>()));
  s->Set("rpcFetcher", Value::Map(std::make_shared<ziv::core::sessions::ConcurrentMap>()));
  return {};
}

namespace {

// Level, address and login time are read back from the session, so writeAuthResData must have run
// before. A value that cannot be read is logged and the entry is built all the same. The indexes
// are turned round here in the same way as in the session.
userctl::AuthCtx buildAuthCtxFromAckMsg(Transaction& t, const AdminAuthenAckMsg& ack) {
  userctl::AuthCtx c;
  c.VsysID = ack.VsysID;
  c.TaskId = ack.TaskID;
  c.SourceIndex = ack.DestIndex;
  c.DestIndex = ack.SourceIndex;
  c.TransID = ack.TransID;
  c.UserName = ack.UserName;
  uint32_t level = 0;
  if (GetValFromCtx(&t, "userLevel", &level)) logs::Error("get user level from ctx failed.");
  c.Level = level;
  if (GetValFromCtx(&t, "remoteIP", &c.UserIP)) logs::Error("get remote ip from ctx failed.");
  const auto& s = t.GetSession();
  std::optional<Value> v = s ? s->Get("loginTime") : std::nullopt;
  if (!v || v->ReadInt64(c.LoginTime)) logs::Error("get login time from ctx failed.");
  return c;
}

}  // namespace

Error onAuthPass(Transaction& t, const AdminAuthenAckMsg& ack, bool pwdExpire) {
  if (!t.GetSession()) return Error("nil session");
  // A new id and token first: a login that cannot get them is answered 500 and must not have been
  // recorded as a success.
  if (Error err = renewForResult(t, 1, pwdExpire)) return err;
  if (Error err = writeAuthResData(ack, t, 1)) return err;
  const LoginAttempt* attempt = CurrentAttempt(t);
  // The entry is built from what the line above stored in the session. Without a current attempt
  // the place is passed as null.
  userctl::AddOnlineUserCtl(buildAuthCtxFromAckMsg(t, ack), attempt ? attempt->Place : nullptr);
  const std::string ip = common::tolvutils::GetRemoteIpFromCtx(&t);
  // A successful login clears the failures counted for its address, so earlier mistypings no
  // longer add up to a lock-out.
  if (lockip::LockIpEnable()) lockip::DeleteLoginFailList(ip);
  omsyslog::Print("LOGINSUCC", "%s %s", ack.UserName, ip, omsyslog::SetOptionBySession(t.GetSession()));
  const bool made = authcallback::CallCallBacksOnLogin(t.GetSession());
  // The session may have ended meanwhile: a forced logout marks it silently, and an end announced
  // before "loginStatus" was 1 logged nothing out. Its entry and its callbacks are then given back
  // here (the logout callbacks unless the end has run them, or left them to the login callbacks'
  // call). An end after this look is announced with the login complete (forced logouts mark first
  // and give the entry back after).
  if (const auto mgr = ziv::core::sessions::ProcessSessionManager(); !made || (mgr && !mgr->Holds(t.GetSession()))) {
    // ack.SourceIndex is what buildAuthCtxFromAckMsg stored as the entry's DestIndex, so this
    // removes the entry added above.
    userctl::DelOnlineUserByIndex(ack.SourceIndex);
    authcallback::CallCallBacksOnLogout(t.GetSession());
    return Error("session ended during the login");
  }
  // Written last, so the client is not told of a success before the session is known to be still
  // held.
  writeAuthSuccess(t, 1, pwdExpire);
  return {};
}

// Shares the renewal and the attributes with a pass but stops there: no online entry, no
// "LOGINSUCC" record and no login callbacks while the answer to the challenge is outstanding. The
// body carries the new token and code "308".
Error onAuthChallenge(Transaction& t, const AdminAuthenAckMsg& ack) {
  Error err = renewForResult(t, 3, false);
  // Straight to 3: in between, the session must not count as logged in.
  if (!err) err = writeAuthResData(ack, t, 3);
  if (err) {
    logs::Error("[auth] onAuthChallenge err %s", err);
    return err;
  }
  writeLoginBody(t, "308");
  return {};
}

void writeAuthSuccess(Transaction& t, int status, bool pwdExpire) {
  (void)status;
  const auto* cfg = AuthConfig();
  if (!cfg) return;
  if (PathIs(t, cfg->QZLoginUrl)) {
    std::string page = cfg->PavolinePage;
    // Only this page needs the flag patched in. The JSON body of LoginURL takes "pwdChange" from
    // the session, where renewForResult has put it.
    if (pwdExpire) page = ReplaceAll(std::move(page), "pwdChange = 0", "pwdChange = 2");
    WritePage(t, page);
  } else if (PathIs(t, cfg->ChallengeCodePage)) {
    t.Redirect(301, cfg->DefaultPage);
  } else if (PathIs(t, cfg->LoginURL)) {
    writeLoginBody(t, "");
  } else if (PathIs(t, cfg->MailDecode)) {
    writeMailResp(0, t);
  }
  // Any other path (the login on DefaultPage among them) gets no body.
}

// Records first and answers last. The user name is only needed for the log: when it cannot be
// read, the failure is still recorded, counted and answered.
void onAuthFail(Transaction& t, const AdminAuthenAckMsg& ack) {
  std::string user;
  const auto* cfg = AuthConfig();
  if (cfg && PathIs(t, cfg->ChallengeCodePage)) {
    // A challenge answer carries no user name: the administrator is the one the session waits for.
    (void)GetValFromCtx(&t, "userName", &user);
  } else if (getUserName(t, user)) {
    logs::Error("[auth] get username fail");
  }
  logs::Error("[auth] auth fail reason=%d, user=%s", ack.FailReason, user);
  // Taken from the request, because the session's "remoteIP" is written by writeAuthResData, which
  // does not run for a failure.
  const std::string ip = ClientIp(t);
  omsyslog::Print("LOGINFAIL", "%s %s %s", user, ip, std::string(FailReasonText(ack.FailReason)), LoginRecordOption(t));
  // The order of the conditions matters: ProcessLockIp is reached only with the lock enabled and a
  // reason that counts, and its result decides whether "LOCK_IP" is recorded. Reason 130 gets
  // there, 136 does not.
  if (lockip::LockIpEnable() && FailReasonCounts(ack.FailReason) && lockip::ProcessLockIp(ip)) {
    omsyslog::Print("LOCK_IP", "%s %s", ip, common::rt::Format("%d minute(s)", lockip::BlockTime()),
                    LoginRecordOption(t));
  }
  writeAuthFail(t, ack);
}

void writeAuthFail(Transaction& t, const AdminAuthenAckMsg& ack) {
  (void)ack;
  const auto* cfg = AuthConfig();
  if (!cfg) return;
  if (PathIs(t, cfg->QZLoginUrl)) {
    setPavoErrorPage(t, "508");
  } else if (PathIs(t, cfg->ChallengeCodePage)) {
    t.Redirect(302, "login.html#/login?msgFlag=510&lang=" + common::tolvutils::GetLangFromCtx(&t));
  } else if (PathIs(t, cfg->LoginURL)) {
    writeLoginBody(t, "508");
  } else if (PathIs(t, cfg->MailDecode)) {
    // The cast keeps the bits, so the two local reasons become negative: 0xFFFFFFFE (no
    // permission) is stored as -2 and 0xFFFFFFFD (challenge failed) as -3.
    if (auto s = t.GetSession()) s->Set("loginExtendErr", ziv::core::sessions::Value::Int(static_cast<int32_t>(ack.FailReason)));
    logs::Error("[mail] mail login fail");
    writeMailResp(kMailLoginFailed, t);
  }
}

}  // namespace service::auth::processreq
