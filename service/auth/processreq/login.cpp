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
#include "common/tolvutils/semaphore.h"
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

namespace {

constexpr int64_t kPreLoginLogSeconds = 60;
constexpr size_t kPreLoginLogRoom = 2048;
constexpr int64_t kWaitLifeTime = 170;  // 60 + 110
constexpr const char* kBodyKey = "auth.loginBody";
constexpr const char* kAttemptKey = "auth.loginAttempt";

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

// Login attempts from one client address take turns, each from its lock-out check to the counting of
// its failure: no attempt passes the check while the verdicts of earlier ones are still unknown, so
// attempts sent side by side cannot try more passwords than the lock-out allows.
class AddressTurns {
 public:
  // Waits up to `wait` for the address's turn; false when it did not come.
  bool Take(const std::string& ip, common::rt::Duration wait) {
    std::shared_ptr<Turn> turn;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto& slot = turns_[ip];
      if (!slot) slot = std::make_shared<Turn>();
      turn = slot;
      ++turn->users;
    }
    if (turn->sem.TryAcquire(wait)) return true;
    leave(ip, *turn);
    return false;
  }
  void Give(const std::string& ip) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = turns_.find(ip);
    if (it == turns_.end()) return;
    it->second->sem.Release();
    if (--it->second->users == 0) turns_.erase(it);
  }

 private:
  struct Turn {
    common::tolvutils::Semaphore sem{1};
    int users = 0;  // attempts holding or waiting for the turn (guarded by mu_)
  };
  void leave(const std::string& ip, Turn& turn) {
    std::lock_guard<std::mutex> lk(mu_);
    if (--turn.users == 0) turns_.erase(ip);
  }
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Turn>> turns_;  // addresses with attempts only
};

AddressTurns& LoginTurns() {
  static auto* turns = new AddressTurns;
  return *turns;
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

bool LoginTurn::Take(Transaction& t) {
  if (ip_ || !lockip::LockIpEnable()) return true;
  std::string ip = ClientIp(t);
  if (!LoginTurns().Take(ip, Seconds(20))) {
    TextAnswer(t, 500, "system is busy, please try again later.");
    return false;
  }
  ip_ = std::move(ip);
  return true;
}

LoginTurn::~LoginTurn() {
  if (ip_) LoginTurns().Give(*ip_);
}

// ---- the attempt ----

LoginAttempt* CurrentAttempt(Transaction& t) {
  auto& data = t.Input.Data();
  auto it = data.find(kAttemptKey);
  if (it == data.end()) return nullptr;
  return std::any_cast<std::shared_ptr<LoginAttempt>>(it->second).get();
}

namespace {

// Whether the request's session holds a login (done or under way) that an attempt must leave alone.
bool SessionHoldsLogin(Transaction& t) {
  int status = 0;
  return !common::tolvutils::GetValFromCtx(&t, "loginStatus", &status) && status != 0;
}

// Ends the request's attempt when the login ends, giving back what it kept (the online place).
struct AttemptEnd {
  Transaction& t;
  ~AttemptEnd() { t.Input.Data().erase(kAttemptKey); }
};

}  // namespace

void AdoptAttempt(Transaction& t) {
  LoginAttempt* a = CurrentAttempt(t);
  if (!a || !a->Lang) return;
  common::tolvutils::SetSessionLanguage(&t, *a->Lang);
  a->Lang.reset();
}

omsyslog::Option LoginRecordOption(Transaction& t) {
  const auto& s = t.GetSession();
  omsyslog::Option o = omsyslog::SetOptionBySession(s.get());
  // A session without a user of its own (not logged in) names the attempt's user; an option the
  // session cannot give at all stays empty.
  std::string own;
  const LoginAttempt* a = CurrentAttempt(t);
  if (a && o != omsyslog::Option{} && common::tolvutils::GetValFromCtx(&t, "userName", &own)) o.UserName = a->UserName;
  return o;
}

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
  if (Error err = getJsonInputBody(t)) {
    logs::Error("get login input error err %s", err);
    return std::nullopt;
  }
  if (getInputBodyByKey(t, key, v)) {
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
  std::string lang = GetLanguage(t);
  // A session that holds a login keeps its language unless the verdict makes this login its own.
  LoginAttempt* a = CurrentAttempt(t);
  if (a && SessionHoldsLogin(t)) {
    a->Lang = std::move(lang);
  } else {
    common::tolvutils::SetSessionLanguage(&t, lang);
  }
  return {};
}

Error lockIpCheck(Transaction& t) {
  const std::string ip = ClientIp(t);
  if (!lockip::LockIpEnable() || !lockip::IsIpLocked(ip)) return {};
  std::string user;
  if (Error err = getUserName(t, user)) return err;
  if (canPreLoginRecordLog(ip)) {
    omsyslog::Print("LOGINFAIL", "%s %s %s", user, ip, std::string("IP is being locked"), LoginRecordOption(t));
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
    omsyslog::Print("LOGINFAIL", "%s %s %s", user, ip, std::string("Captcha verification error"), LoginRecordOption(t));
  }
  writeLoginBody(t, "404");
  return Error("failure to check captcha");
}

Error loginLimitCheck(Transaction& t) {
  const std::string ip = ClientIp(t);
  // The place is kept from here to the verdict, so that logins waiting side by side for theirs never
  // pass the limit together.
  userctl::OnlinePlacePtr place = userctl::ReserveOnlinePlace();
  if (!place) {
    logs::Warn("[auth] user online num expire limit.");
    const std::string user = RecordUserName(t);
    if (canPreLoginRecordLog(ip)) omsyslog::Print("WEB_MAX_USERS", "%s %s", user, ip, LoginRecordOption(t));
    writeLoginBody(t, "508");
    return Error("user num expire limit");
  }
  if (LoginAttempt* a = CurrentAttempt(t)) a->Place = place;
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
    omsyslog::Print("LOGINFAIL", "%s %s %s", user, ip, std::string("User does not confirm"), LoginRecordOption(t));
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
  // The attempt's name and index stay with the request until a verdict makes them the session's.
  auto attempt = std::make_shared<LoginAttempt>();
  attempt->UserName = in.UserName;
  t.Input.Data()[kAttemptKey] = std::move(attempt);
  req.UserName = in.UserName;
  req.Password = in.Password;
  req.IP = std::move(addr);
  logs::Debug("[auth request]vsysId=%d, vpnId=%d, sourceIndex=%d", req.VsysID, req.VpnID, req.SourceIndex);
  return {};
}

void Login(Transaction& t) {
  auto ctl = AuthController();
  LoginTurn turn;  // given back after the end below
  LoginEnd end{t};
  if (ctl) {
    if (!ctl->Limiter.Acquire(Seconds(20), Seconds(1))) {
      TextAnswer(t, 500, "system is busy, please try again later.");
      return;
    }
    end.limiter = &ctl->Limiter;
  }
  if (!turn.Take(t)) return;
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

// Relays the request and waits for the answer (LoginAuth pins the session).
Error sendLoginMsg(Transaction& t, const std::shared_ptr<AdminAuthenReqMsg>& req, AuthMsgPtr& answer) {
  auto s = t.GetSession();
  if (!s) return Error("get session failed");
  // A logged-in session gets its own lifetime back: only a verdict that makes this login its own
  // changes it.
  const bool loggedIn = s->GetState() != ziv::core::sessions::kStateCreated;
  const int64_t before = s->GetLifeTime();
  s->SetLifeTime(kWaitLifeTime);
  Error err = procAuthMsgByTransId(req, LoginWait(), &answer);
  s->SetLifeTime(loggedIn ? before : kAfterWaitLifeTime);
  if (err) {
    logs::Error("[auth] send login msg error: %s.", err);
    onAuthTimeOut(t);
  }
  return err;
}

}  // namespace

void LoginAuth(Transaction& t, const std::shared_ptr<AdminAuthenReqMsg>& req, bool runChecks) {
  AttemptEnd end{t};
  if (runChecks) {
    for (const auto& check : beforeLoginCheckFunc()) {
      if (check(t)) return;
    }
  }
  // Pinned from before the request until the login ends (logged in, failed or answered otherwise): a
  // session that waits for its verdict, or is being logged in, neither ages out nor is ended to make
  // room for new visitors, and its own requests still find it.
  ziv::core::sessions::SessionPin pin(t.GetSession());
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
                  LoginRecordOption(t));
  writeLoginBody(t, "508");
}

}  // namespace service::auth::processreq
