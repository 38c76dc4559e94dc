#include "service/auth/processreq/login.h"

#include <boost/json.hpp>

#include <any>

#include "common/mesh/mesh.h"
#include "common/omsyslog/omsyslog.h"
#include "common/qodb/qodb.h"
#include "common/rt/duration.h"
#include "common/rt/text.h"
#include "common/tolvutils/convert.h"
#include "common/tolvutils/ctx_values.h"
#include "common/tolvutils/language.h"
#include "common/vars/vars.h"
#include "service/auth/lockip/lockip.h"
#include "service/auth/processreq/modifypwd.h"
#include "service/auth/processreq/processreq.h"
#include "service/auth/processreq/result.h"
#include "service/auth/processreq/transport.h"
#include "service/auth/userctl/userctl.h"
#include "service/security/captcha.h"
#include "ziv/conn_record.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/http/http.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"

namespace service::auth::processreq {

namespace json = boost::json;
namespace logs = ziv::core::logs;
namespace omsyslog = common::omsyslog;
using common::rt::Error;
using common::rt::Seconds;
using ziv::core::sessions::Value;

namespace {

constexpr int64_t kPreLoginLogSeconds = 60;
constexpr size_t kPreLoginLogRoom = 2048;
constexpr int64_t kWaitLifeTime = 170;  // 60 + 110
constexpr int64_t kAfterWaitLifeTime = 60;
constexpr const char* kBodyKey = "auth.loginBody";

// The request body parsed once per request (kept in the request's scratch map); null when it is not
// a JSON object.
std::shared_ptr<json::value> ParsedBody(Transaction& t) {
  auto& data = t.Input.Data();
  auto it = data.find(kBodyKey);
  if (it != data.end()) return std::any_cast<std::shared_ptr<json::value>>(it->second);
  auto v = std::make_shared<json::value>();
  boost::system::error_code ec;
  *v = json::parse(t.Input.RequestBody, ec);
  if (ec || !v->is_object()) v.reset();
  data[kBodyKey] = v;
  return v;
}

void WipeJson(json::value& v) {
  if (v.is_string()) {
    auto& s = v.get_string();
    common::tolvutils::ClearStringMemory(s.data(), s.size());
  } else if (v.is_object()) {
    for (auto& kv : v.get_object()) WipeJson(kv.value());
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) WipeJson(e);
  }
}

void TextAnswer(Transaction& t, int status, std::string_view text) {
  ziv::core::http::Error(t.Output, text, status);
}

PreLoginLogTable& ProcessPreLoginLog() {
  static auto* tbl = new PreLoginLogTable;
  return *tbl;
}

std::string RecordUserName(Transaction& t) {
  std::string user;
  if (getUserName(t, user)) logs::Error("[auth] get username fail");
  return user;
}

// Releases the limiter and wipes the inputs however the login ends.
struct LoginEnd {
  Transaction& t;
  authlimiter::AuthLimiter* limiter = nullptr;
  ~LoginEnd() {
    WipeLoginInput(t);
    if (limiter) limiter->Release();
  }
};

}  // namespace

AdminAuthBody::~AdminAuthBody() { common::rt::WipeString(Password); }

// ---- inputs ----

Error getJsonInputBody(Transaction& t) { return ParsedBody(t) ? Error() : Error("body is not a JSON object"); }

namespace {

// A member of the JSON object body: a string (wantString) or a boolean.
Error inputBodyByKey(Transaction& t, const char* key, bool wantString, std::string* text, bool* flag) {
  auto body = ParsedBody(t);
  if (!body) return Error("body is not a JSON object");
  const json::value* v = body->get_object().if_contains(key);
  if (!v) return Error(common::rt::Format("[auth]without key=%s", key));
  if (wantString) {
    if (!v->is_string()) return Error("[auth]data type assert failed");
    text->assign(v->get_string().data(), v->get_string().size());
  } else {
    if (!v->is_bool()) return Error("[auth]data type assert failed");
    *flag = v->get_bool();
  }
  return {};
}

}  // namespace

Error getInputBodyByKey(Transaction& t, const char* key, std::string& out) {
  return inputBodyByKey(t, key, true, &out, nullptr);
}

Error getInputBodyByKey(Transaction& t, const char* key, bool& out) {
  return inputBodyByKey(t, key, false, nullptr, &out);
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool isQZLoginPath(const Transaction& t) {
  const auto* cfg = AuthConfig();
  return cfg && !cfg->QZLoginUrl.empty() && t.Input.RoutePath() == common::rt::ToLower(cfg->QZLoginUrl);
}

Error getUserInfo(Transaction& t, AdminAuthBody& out) {
  if (isQZLoginPath(t)) {
    out.UserName = t.GetForm("username");
    out.Password = t.GetForm("password");
    return {};
  }
  if (Error err = getInputBodyByKey(t, "username", out.UserName)) return err;
  Error err = getInputBodyByKey(t, "password", out.Password);
  // The parsed copy is not needed any more.
  if (auto body = ParsedBody(t)) {
    if (auto* v = body->get_object().if_contains("password")) WipeJson(*v);
  }
  return err;
}

Error getUserName(Transaction& t, std::string& out) {
  if (isQZLoginPath(t)) {
    out = t.GetForm("username");
    return {};
  }
  return getInputBodyByKey(t, "username", out);
}

std::optional<std::string> getBaseLoginInput(Transaction& t, const char* key) {
  std::string v;
  if (isQZLoginPath(t)) {
    v = t.GetForm(key);
    if (v.empty()) return std::nullopt;
    return v;
  }
  if (Error err = getInputBodyByKey(t, key, v)) {
    logs::Error("req body input can not get %s", key);
    return std::nullopt;
  }
  return v;
}

std::string GetLanguage(Transaction& t) {
  auto v = getBaseLoginInput(t, "language");
  return common::tolvutils::SessionLanguageOr(v ? *v : std::string());
}

Error getConfirmAlert(Transaction& t, bool& out) {
  if (isQZLoginPath(t)) {
    std::string v = t.GetForm("confirmAlert");
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
      out = true;
    } else if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
      out = false;
    } else {
      return Error("invalid syntax");
    }
    return {};
  }
  return getInputBodyByKey(t, "confirmAlert", out);
}

void WipeLoginInput(Transaction& t) {
  auto& data = t.Input.Data();
  auto it = data.find(kBodyKey);
  if (it != data.end()) {
    if (auto v = std::any_cast<std::shared_ptr<json::value>>(it->second)) WipeJson(*v);
    data.erase(it);
  }
  t.Input.WipeBody();
}

// ---- the pre-login log table ----

PreLoginLogTable::PreLoginLogTable(std::function<int64_t()> clock)
    : clock_(clock ? std::move(clock) : std::function<int64_t()>([] { return common::vars::GetTimeStamp(); })) {}

bool PreLoginLogTable::canRecord(const std::string& ip) {
  if (ip.empty()) return false;
  const int64_t now = clock_();
  std::lock_guard<std::mutex> lk(mu_);
  std::erase_if(last_, [&](const auto& kv) { return now - kv.second > kPreLoginLogSeconds; });
  if (last_.size() > kPreLoginLogRoom) return true;
  auto it = last_.find(ip);
  if (it == last_.end() || now - it->second > kPreLoginLogSeconds) {
    last_[ip] = now;
    return true;
  }
  return false;
}

size_t PreLoginLogTable::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return last_.size();
}

bool canPreLoginRecordLog(const std::string& ip) { return ProcessPreLoginLog().canRecord(ip); }

// ---- the permission rule ----

bool permitLogin(const config::LoginPermissionRule& rule, uint32_t level, uint32_t ugId) {
  const bool byLevel = level != 65535;
  const std::string id = std::to_string(byLevel ? level : ugId);
  auto contains = [&](const std::vector<std::string>& levels, const std::vector<std::string>& groups) {
    const auto& l = byLevel ? levels : groups;
    return std::find(l.begin(), l.end(), id) != l.end();
  };
  if (rule.WhitelistEnable) return contains(rule.LevelWhitelist, rule.UgWhitelist);
  if (rule.BlacklistEnable) return !contains(rule.LevelBlacklist, rule.UgBlacklist);
  return true;
}

// ---- the pre-login checks ----

Error loginPreActs(Transaction& t) {
  if (!t.GetSession()) {
    TextAnswer(t, 500, "get session failed.");
    return Error("get session failed");
  }
  if (!IsMeshConnected()) {
    logs::Error("[auth] mesh is not connect.");
    t.Abort(500);
  }
  common::tolvutils::SetSessionLanguage(&t, GetLanguage(t));
  return {};
}

Error lockIpCheck(Transaction& t) {
  const std::string ip = ClientIp(t);
  if (!lockip::LockIpEnable() || !lockip::IsIpLocked(ip)) return {};
  std::string user;
  if (Error err = getUserName(t, user)) return err;
  if (canPreLoginRecordLog(ip)) {
    omsyslog::Print("LOGINFAIL", "%s %s %s", user, ip, std::string("IP is being locked"),
                    omsyslog::SetOptionBySession(t.GetSession()));
  }
  if (isQZLoginPath(t)) {
    setPavoErrorPage(t, "508");
  } else {
    writeLoginBody(t, "508");
  }
  return Error("ip is being locked");
}

Error captchaCheck(Transaction& t) {
  if (!security::CaptchaSwitch() || isQZLoginPath(t)) return {};
  if (!ParsedBody(t)) {
    logs::Error("[auth] get login input body err.");
    return Error("body is not a JSON object");
  }
  std::string typed;
  if (getInputBodyByKey(t, "captcha", typed)) {
    logs::Error("[auth] get captcha err.");
    typed.clear();
  }
  if (security::CheckAndClearCaptcha(t.GetSession(), typed)) return {};
  const std::string user = RecordUserName(t);
  logs::Debug("failure to check captcha, user=%s", user);
  const std::string ip = ClientIp(t);
  if (canPreLoginRecordLog(ip)) {
    omsyslog::Print("LOGINFAIL", "%s %s %s", user, ip, std::string("Captcha verification error"),
                    omsyslog::SetOptionBySession(t.GetSession()));
  }
  writeLoginBody(t, "404");
  return Error("failure to check captcha");
}

Error loginLimitCheck(Transaction& t) {
  const std::string ip = ClientIp(t);
  if (userctl::IsUserNumExpireLimit()) {
    logs::Warn("[auth] user online num expire limit.");
    const std::string user = RecordUserName(t);
    if (canPreLoginRecordLog(ip)) {
      omsyslog::Print("WEB_MAX_USERS", "%s %s", user, ip, omsyslog::SetOptionBySession(t.GetSession()));
    }
    writeLoginBody(t, "508");
    return Error("user num expire limit");
  }
  const auto* cfg = AuthConfig();
  if (!cfg) {
    logs::Warn("cfg not init");
    return {};
  }
  if (!cfg->LoadWarningEnable()) return {};
  bool confirmed = false;
  if (getConfirmAlert(t, confirmed)) confirmed = false;
  if (confirmed) return {};
  const std::string user = RecordUserName(t);
  if (canPreLoginRecordLog(ip)) {
    omsyslog::Print("LOGINFAIL", "%s %s %s", user, ip, std::string("User does not confirm"),
                    omsyslog::SetOptionBySession(t.GetSession()));
  }
  t.Redirect(400, cfg->LoginPage);
  return Error("confirmAlert fail");
}

void InitBeforeLoginChecks() {
  auto& l = beforeLoginCheckFunc();
  l.clear();
  l.push_back(&loginPreActs);
  l.push_back(&lockIpCheck);
  l.push_back(&captchaCheck);
  l.push_back(&loginLimitCheck);
}

// ---- the pipeline ----

Error buildAuthRequest(Transaction& t, AdminAuthenReqMsg& req, const AdminAuthBody& in) {
  const std::string ip = ClientIp(t);
  IPAddr addr = ParseIP(ip);
  // A NUL cannot travel in the records' texts; an address that is not one cannot be sent. The user
  // name is kept in the session before the verdict: no name longer than any account's is taken.
  if (in.UserName.empty() || in.Password.empty() || addr.empty() || HasNul(in.UserName) || HasNul(in.Password) ||
      in.UserName.size() > kMaxUserName) {
    return Error("bad request");
  }
  const uint32_t index = GenTransNum();
  const uint32_t transId = GenTransNum();
  const uint32_t transNumber = GenTransNum();
  req.VrID = req.VsysID = req.TaskID = 0;
  req.SourceIndex = index;
  req.DestIndex = 0xFFFFFFFF;
  req.AuthenType = 0;
  req.UserLevel = 0;
  req.LineIndex = index;
  req.Result = 0;
  req.TransID = transId;
  req.PortType = 5;
  req.AccessType = 20;
  req.AuthorType = 0;
  req.IsReAuthen = false;
  req.IsSupportVsys = true;
  req.TransNumber = transNumber;
  const auto& s = t.GetSession();
  if (!s) {
    logs::Error("[auth] session is nil");
    return Error("unexpected nil session");
  }
  int vpn = 0;
  if (common::tolvutils::GetValFromCtx(&t, "vpnID", &vpn)) {
    logs::Error("[auth] get vpnId assert fail");
    vpn = 0;
  }
  req.VpnID = static_cast<uint32_t>(vpn);
  s->Set("srcIndex", Value::Uint32(index));
  s->Set("userName", Value::Text(in.UserName));
  req.UserName = in.UserName;
  req.Password = in.Password;
  req.IP = std::move(addr);
  logs::Debug("[auth request]vsysId=%d, vpnId=%d, sourceIndex=%d", req.VsysID, req.VpnID, req.SourceIndex);
  return {};
}

void Login(Transaction& t) {
  auto ctl = AuthController();
  LoginEnd end{t};
  if (ctl) {
    if (!ctl->Limiter.Acquire(Seconds(20), Seconds(1))) {
      TextAnswer(t, 500, "system is busy, please try again later.");
      return;
    }
    end.limiter = &ctl->Limiter;
  }
  AdminAuthBody in;
  if (Error err = getUserInfo(t, in)) {
    logs::Error("get userInfo error %s", err);
    return;
  }
  auto req = std::make_shared<AdminAuthenReqMsg>();
  if (buildAuthRequest(t, *req, in)) {
    TextAnswer(t, 400, "bad request");
    return;
  }
  LoginAuth(t, req, true);
}

void QZLogin(Transaction& t) {
  bool first = false;
  auto flag = common::qodb::GetFirstLoginFlag();
  if (flag && !flag(first) && first) {
    const auto* cfg = AuthConfig();
    t.Redirect(302, cfg ? cfg->LoginPage : std::string());
    WipeLoginInput(t);
    return;
  }
  Login(t);
}

void CloudLogin(Transaction& t) {
  int status = 0;
  if (common::tolvutils::GetValFromCtx(&t, "loginStatus", &status)) status = 0;
  const auto* cfg = AuthConfig();
  if (!cfg) return;
  t.Redirect(302, status == 0 ? cfg->CloudRedirectPage : cfg->CloudDefaultPage);
}

namespace {

// Relays the request and waits for the answer. The session is pinned for the wait, so it can neither
// age out nor be missed by its own requests meanwhile.
Error sendLoginMsg(Transaction& t, const std::shared_ptr<AdminAuthenReqMsg>& req, AuthMsgPtr& answer) {
  auto s = t.GetSession();
  if (!s) return Error("get session failed");
  Error err;
  {
    ziv::core::sessions::SessionPin pin(s);
    s->SetLifeTime(kWaitLifeTime);
    err = procAuthMsgByTransId(req, LoginWait(), &answer);
  }
  s->SetLifeTime(kAfterWaitLifeTime);
  if (err) {
    logs::Error("[auth] send login msg error: %s.", err);
    onAuthTimeOut(t);
  }
  return err;
}

}  // namespace

void LoginAuth(Transaction& t, const std::shared_ptr<AdminAuthenReqMsg>& req, bool runChecks) {
  if (runChecks) {
    for (const auto& check : beforeLoginCheckFunc()) {
      if (check(t)) return;
    }
  }
  AuthMsgPtr answer;
  if (Error err = sendLoginMsg(t, req, answer)) {
    logs::Error("[auth] send login msg error=%s", err);
    return;
  }
  if (auto ack = std::dynamic_pointer_cast<AdminAuthenAckMsg>(answer)) {
    logs::Debug("[auth] recv auth ack data detail: Result %d, VsysId %d", ack->Result, ack->VsysID);
    dealAuthResult(ack, t, false);
  } else if (auto prompt = std::dynamic_pointer_cast<UserInteractReqMsg>(answer)) {
    logs::Debug("[auth] first auth ack UserName %s, VsysId %d", prompt->UserName, prompt->VsysID);
    logs::Debug("[auth] first auth ack MinPwdLen %d, ComplexType %d", prompt->MinPwdLen, prompt->ComplexType);
    dealAuthModifyPwdResult(prompt, t);
  } else {
    logs::Error("[auth] unknown res msg type, login failed");
    onAuthTimeOut(t);
  }
}

void dealAuthResult(const std::shared_ptr<AdminAuthenAckMsg>& ack, Transaction& t, bool pwdExpire) {
  const auto* cfg = AuthConfig();
  if (ack->Result == 0 && cfg && !permitLogin(cfg->LoginPermRule, ack->UserLevel, ack->UserGroupID)) {
    logs::Info("current user is forbid to use tolv, level=%d, ugId=%d", ack->UserLevel, ack->UserGroupID);
    ack->Result = 1;
    ack->FailReason = kReasonNoPermission;
    procLogoutByAuthenAck(*ack);
  }
  Error err;
  bool pass = false;
  switch (ack->Result) {
    case 0:
      pass = true;
      err = onAuthPass(t, *ack, pwdExpire);
      break;
    case 1:
      onAuthFail(t, *ack);
      return;
    case 2:
      err = onAuthChallenge(t, *ack);
      break;
    default:
      if (cfg) t.Redirect(302, cfg->LoginPage);
      return;
  }
  if (!err) return;
  if (pass) {
    logs::Error("[auth] parse auth resp err=%s", err);
    procLogoutByAuthenAck(*ack);
  }
  logs::Error("[auth] process aaa res data failed: %s", err);
  ziv::DestroyRequestSession(t);
  t.Abort(500);
}

void procLogoutByAuthenAck(const AdminAuthenAckMsg& ack) {
  auto req = std::make_shared<AdminDownReqMsg>();
  req->VsysID = ack.VsysID;
  req->SourceIndex = ack.DestIndex;
  req->DestIndex = ack.SourceIndex;
  req->DownReason = 1;
  const uint32_t n = GenTransNum();
  req->TransID = n;
  req->TransNumber = n;
  AuthMsgPtr answer;
  if (Error err = procAuthMsgByTransId(req, ReplyWait(), &answer)) {
    logs::Error("[auth] proc logout failed, err=%s", err);
    return;
  }
  auto down = std::dynamic_pointer_cast<AdminDownAckMsg>(answer);
  if (!down) {
    logs::Error("[auth] procLogoutByAuthenAck type assert failed.");
    return;
  }
  if (down->Result == 0) logs::Debug("[auth] logout success");
}

void onAuthTimeOut(Transaction& t) {
  const std::string user = RecordUserName(t);
  omsyslog::Print("LOGINFAIL", "%s %s %s", user, ClientIp(t), std::string("Authentication time out"),
                  omsyslog::SetOptionBySession(t.GetSession()));
  writeLoginBody(t, "508");
}

}  // namespace service::auth::processreq
