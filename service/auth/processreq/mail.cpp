/*
 * Turns a deployment link and a typed code into an administrator login, and reports the link's
 * parameters as JSON. The entry request stores the link in the session and in a process-wide
 * snapshot; the decode request reads it back, has it deciphered, saves the parameters in the
 * session, makes an account if the device needs one and hands over to LoginAuth. Failing steps
 * leave a reason in the session under "loginExtendErr", which writeMailResp later sends as
 * "errorExtend", so the reason must be set before the answer is written. Guard objects in the
 * decode path wipe secrets and release the busy flag on early returns as well.
 */
#include "service/auth/processreq/mail.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/omsyslog/omsyslog.h"
#include "common/qodb/qodb.h"
#include "common/rt/duration.h"
#include "common/rt/format.h"
#include "common/rt/json_writer.h"
#include "common/rt/text.h"
#include "common/tolvutils/convert.h"
#include <cstring>
#include "common/tolvutils/ctx_values.h"
#include "service/auth/lockip/lockip.h"
#include "service/auth/processreq/login.h"
#include "service/auth/processreq/processreq.h"
#include "service/auth/processreq/result.h"
#include "service/auth/processreq/transport.h"
#include "service/auth/processreq/ztp.h"
#include "ziv/core/context/transaction.h"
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

using Clock = std::chrono::steady_clock;

// The link entry most recently seen by any browser: one snapshot of URL and time.
struct LastLink {
  // Empty means no link is known. The time cannot tell this, because a default-made entry carries
  // the current time and would look fresh.
  std::string url;
  // Steady clock, so a change of the device's wall clock neither expires a link nor revives one.
  Clock::time_point at = Clock::now();
};
// Guards g_last, so that a URL is never read together with the time of another one.
std::mutex g_lastMu;
LastLink g_last;

// The limit is inclusive: an entry exactly 60 s old still serves, one of 61 s is answered with
// kMailNoLink.
constexpr double kLastLinkSeconds = 60;

// Used with a partial match, so the text may stand anywhere in the parameter name:
// "link_password", "link_password2" and a longer name containing either are masked.
const RE2& MaskLink() {
  static const RE2* re = new RE2("link_password[0-9]?");
  return *re;
}
const RE2& MaskSsh() {
  static const RE2* re = new RE2("zyq_ssh_password[0-9]?");
  return *re;
}

std::string SessionIdMasked(Transaction& t) {
  auto s = t.GetSession();
  return ziv::core::utils::Anonymize(s ? s->SessionID() : std::string());
}

// A text buffer overwritten with zero bytes when it ends.
struct Secret {
  // Copying is deleted below so that no second buffer escapes the wipe in the destructor.
  std::string text;
  Secret() = default;
  explicit Secret(std::string s) : text(std::move(s)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { common::rt::WipeString(text); }
};

// The mail-link flag of the controller, given back however the decode ends.
struct BusyFlag {
  // Null until the exchange in MailDecode has succeeded. A request refused as busy therefore never
  // clears the flag that the running decode holds.
  std::atomic<uint32_t>* flag = nullptr;
  ~BusyFlag() {
    if (flag) flag->store(0);
  }
};

// Without a session the reason is dropped, and writeMailResp then reports 0 as "errorExtend".
void SetExtendErr(Transaction& t, int reason) {
  if (auto s = t.GetSession()) s->Set("loginExtendErr", Value::Int(reason));
}

// Null when there is no session, no "loginExtendData" value, or a value that is not a map (ReadMap
// returns true on failure). Callers share the session's own map, so a deletion through it changes
// the session.
std::shared_ptr<ziv::core::sessions::ConcurrentMap> ExtendData(Transaction& t) {
  auto s = t.GetSession();
  if (!s) return nullptr;
  std::shared_ptr<ziv::core::sessions::ConcurrentMap> m;
  auto v = s->Get("loginExtendData");
  if (!v || v->ReadMap(m)) return nullptr;
  return m;
}

// The IPv4 address of a text; nullopt for anything else.
std::optional<in_addr> Ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a;
}

// Deciphers the link with the code; 0 and the session's parameters filled, or the answer code.
uint32_t decodeMailUrl(Transaction& t, const std::string& clientIp) {
  logs::Debug("[mail] begin to decode url, sessionId=%s", SessionIdMasked(t));
  std::optional<std::string> typed = getBaseLoginInput(t, "code");
  Secret code(typed ? std::move(*typed) : std::string());
  if (!typed || code.text.empty()) {
    logs::Error("[mail] get code form body error");
    return kMailBadInput;
  }
  const auto* cfg = AuthConfig();
  std::string url;
  // GetValFromCtx returns an error, so true means the value could not be read; an empty link is
  // treated the same. Only then is the process-wide entry consulted.
  if (GetValFromCtx(&t, "mailPortalURL", &url) || url.empty()) {
    logs::Error("[mail] get url form ctx error");
    LastLink last;
    {
      std::lock_guard<std::mutex> lk(g_lastMu);
      // Copied out so that the lock is not held during the age check and the decipher call.
      last = g_last;
    }
    if (last.url.empty() || Clock::now() - last.at > common::rt::Seconds(kLastLinkSeconds)) return kMailNoLink;
    logs::Debug("[mail] use global mail url");
    url = std::move(last.url);
  }
  std::string dst;
  if (GetValFromCtx(&t, "DstIp", &dst) || dst.empty()) {
    SetExtendErr(t, kMailErrNoDevice);
    logs::Error("[mail] get localIp error");
    return kMailUnavailable;
  }
  auto server = Ipv4(dst);
  if (!server) {
    SetExtendErr(t, kMailErrNoDevice);
    logs::Error("[mail] parse localIp error");
    return kMailUnavailable;
  }
  std::string src = clientIp;
  if (src.empty()) {
    SetExtendErr(t, kMailErrNoClient);
    logs::Error("[mail] get remoteIp error");
    return kMailUnavailable;
  }
  // The configured address replaces the client's only after the check above, so a request without
  // a source address fails even where MailClientIp is set.
  if (cfg && !cfg->MailClientIp.empty()) src = cfg->MailClientIp;
  auto client = Ipv4(src);
  if (!client) {
    SetExtendErr(t, kMailErrNoClient);
    logs::Error("[mail] parse remoteIp error");
    return kMailUnavailable;
  }
  // The library's copies (NUL-terminated).
  std::vector<char> urlCopy(url.begin(), url.end());
  // The terminator is added to the copies but not counted in the lengths below: the code "1234"
  // makes a buffer of 5 bytes and a passwordLength of 4.
  urlCopy.push_back('\0');
  std::vector<char> codeCopy(code.text.begin(), code.text.end());
  codeCopy.push_back('\0');
  ZTP_URL_DECIPHER_REQ_S req{};
  req.pcURLInfo = urlCopy.data();
  req.password = codeCopy.data();
  req.pcURLInfolength = static_cast<uint32_t>(url.size());
  req.passwordLength = static_cast<uint32_t>(code.text.size());
  req.ulClientIpAddr = ntohl(client->s_addr);
  std::memcpy(&req.ulServerIpAddr, &server->s_addr, 4);
  // The code now lives on only in codeCopy, which the guard below clears once the library has
  // finished with it.
  common::rt::WipeString(code.text);
  // Set up before the decode so that the failure returns also free the library's result and clear
  // the code. It is declared after codeCopy and so ends before it, while the buffer still exists.
  struct AfterDecode {
    std::vector<char>& code;
    ~AfterDecode() {
      (void)ztp_free();
      common::tolvutils::ClearStringMemory(code.data(), code.size());
    }
  } after{codeCopy};
  ZTP_URL_DECIPHER_RES_S res{};
  // -1 means the library could not be called, as opposed to a refusal, which arrives in
  // ulErrMessage. It does not count towards the lock-out.
  if (ztp_decode(&req, &res) == -1) {
    SetExtendErr(t, kMailErrNoLibrary);
    logs::Error("[mail] ztp without load");
    return kMailUnavailable;
  }
  if (res.ulErrMessage != 0) {
    logs::Error("[mail] ztp decode url error %d", res.ulErrMessage);
    // A wrong code counts towards the lock-out of the client address.
    const std::string ip = ClientIp(t);
    if (lockip::LockIpEnable() && lockip::ProcessLockIp(ip)) {
      omsyslog::Print("LOCK_IP", "%s %s", ip, common::rt::Format("%d minute(s)", lockip::BlockTime()),
                      omsyslog::SetOptionBySession(t.GetSession()));
    }
    // The library's own error number goes to the browser unchanged as "errorCode".
    return res.ulErrMessage;
  }
  std::map<std::string, std::string> params;
  // The text is copied before the guard calls ztp_free, so nothing below reads the library's
  // buffer.
  Secret plain(res.pcURLPlaint ? std::string(res.pcURLPlaint) : std::string());
  if (!res.pcURLPlaint || plain.text.size() > kMaxMailUrl || common::tolvutils::ParseQuery(plain.text, params)) {
    // ParseQuery may have filled some parameters before it failed, and these values can be secrets
    // too.
    for (auto& [k, v] : params) common::rt::WipeString(v);
    SetExtendErr(t, kMailErrBadUrl);
    logs::Error("[mail] failure to parse query, err=%s", std::string("the deciphered text is not a valid url"));
    return kMailBadInput;
  }
  // Cleared first, so that parameters of an earlier link do not mix with the new ones.
  common::tolvutils::ResetLoginExtendData(&t);
  for (auto& [k, v] : params) {
    common::tolvutils::SaveLoginExtendData(&t, k, v);
    common::rt::WipeString(v);
  }
  logs::Info("[mail] decode url success");
  return 0;
}

// Creates the account of the decoded parameters on a device in first-login state; fills the login
// input (also when no account is made).
bool createMailAccount(Transaction& t, AdminAuthBody& in) {
  // Unlike GetValFromCtx, this getter returns true when the value was found, hence the negation.
  if (!common::tolvutils::GetLoginExtendData(&t, "web_user", in.UserName) || in.UserName.empty()) {
    SetExtendErr(t, kMailErrNoUser);
    logs::Error("[mail] get username from url error");
    return false;
  }
  if (!common::tolvutils::GetLoginExtendData(&t, "web_password", in.Password) || in.Password.empty()) {
    SetExtendErr(t, kMailErrNoPassword);
    logs::Error("[mail] get password from url error");
    return false;
  }
  bool first = false;
  auto flag = common::qodb::GetFirstLoginFlag();
  // The reader may be missing or may return an error; both make the flag unreadable. That is
  // handled like a device past its first login: "isFirstLogin" is stored as false, no account is
  // made, and the login goes on with the link's name and password.
  const bool readable = flag && !flag(first);
  if (auto s = t.GetSession()) s->Set("isFirstLogin", Value::Bool(readable && first));
  if (!readable || !first) {
    logs::Debug("[mail] not first login, no need to create user");
    return true;
  }
  logs::Debug("[mail] begin to create user");
  auto req = std::make_shared<AdminDefaultUserCreateReqMsg>();
  req->TransNumber = GenTransNum();
  req->UserName = in.UserName;
  req->Password = in.Password;
  req->PasswordConfirm = in.Password;
  req->ServiceType = 0;  // the account of the web service (0x200 on the wire)
  req->IsForceChangePwd = 1;
  AuthMsgPtr answer;
  Error err = procAuthMsgByTransId(req, ReplyWait(), &answer);
  req.reset();
  if (err) {
    logs::Error("[mail] submit mail account failed, err is %s", err);
    return false;
  }
  // The cast gives null for an absent answer as well as for one of another type.
  auto ack = std::dynamic_pointer_cast<AdminDefaultUserCreateAckMsg>(answer);
  if (!ack) {
    logs::Error("[mail] type assert user create failed");
    return false;
  }
  if (ack->Result != 0) {
    SetExtendErr(t, kMailErrAccount);
    logs::Error("[mail] submit account failed, ack result=%d", ack->Result);
    return false;
  }
  return true;
}

// The parameters a logged-in page may see: masked secrets, and without the account and token.
bool mailParams(Transaction& t, std::map<std::string, std::string>& out) {
  auto m = ExtendData(t);
  if (!m) return false;
  // Works on a copy: the session keeps the real values, which a later login step may still read.
  m->Range([&out](const std::string& k, const std::string& v) {
    if (RE2::PartialMatch(k, MaskLink()) || RE2::PartialMatch(k, MaskSsh())) {
      out[k] = common::rt::Format("<placeholder>%s</placeholder>", k);
    } else {
      out[k] = v;
    }
    return true;
  });
  for (const char* k : {"web_user", "web_password", "zyq_token"}) {
    if (auto it = out.find(k); it != out.end()) {
      // The value is wiped before the erase, because erasing frees the memory without overwriting
      // it.
      common::rt::WipeString(it->second);
      out.erase(it);
    }
  }
  return true;
}

// nullopt means the flag was never stored, which a failure answer shows by leaving the member out;
// a success answer turns it into false.
std::optional<bool> SessionFirstLogin(Transaction& t) {
  bool v = false;
  if (GetValFromCtx(&t, "isFirstLogin", &v)) return std::nullopt;
  return v;
}

// Writes the members in a fixed order. With urlNull "url" is null, otherwise an object that may be
// empty: a failed decode without a link and without a stored flag or reason gives
// {"url":{},"errorCode":23,"errorExtend":0,"status":2,"kroyToken":""}. The status is 0 for
// success, 1 for a busy decoder and 2 for a failure.
void WriteResp(Transaction& t, const std::map<std::string, std::string>* params, std::optional<bool> first,
               bool urlNull, uint32_t code, int extend, uint32_t status, const std::string& token) {
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginObject().Key("url");
  if (urlNull) {
    w.Null();
  } else {
    // Members in name order, "isFirstLogin" among them.
    std::map<std::string, std::optional<std::string>> members;
    if (params) {
      for (const auto& [k, v] : *params) members[k] = v;
    }
    // nullopt marks the one member written as a boolean. It is entered only when first has a
    // value, which makes the dereference below valid, and it replaces a link parameter of the same
    // name, so the key appears once.
    if (first) members["isFirstLogin"] = std::nullopt;
    w.BeginObject();
    for (const auto& [k, v] : members) {
      w.Key(k);
      if (v) w.String(*v);
      else w.Bool(*first);
    }
    w.EndObject();
  }
  w.Key("errorCode").Uint(code).Key("errorExtend").Int(extend).Key("status").Uint(status).Key("kroyToken").String(token);
  w.EndObject();
  WriteJsonBody(t, out);
  common::rt::WipeString(out);
}

}  // namespace

void writeMailResp(uint32_t code, Transaction& t) {
  if (code == 0) {
    std::map<std::string, std::string> params;
    // Success needs a session with saved parameters. Without them code 0 becomes a failure with
    // kMailUnavailable and -1, a value outside the kMailErr reasons, which run from -2 to -9.
    if (t.GetSession() && mailParams(t, params)) {
      std::string token;
      (void)common::tolvutils::GetTokenFromCtx(&t, token);
      WriteResp(t, &params, SessionFirstLogin(t).value_or(false), false, 0, 0, 0, token);
      for (auto& [k, v] : params) common::rt::WipeString(v);
      return;
    }
    WriteResp(t, nullptr, SessionFirstLogin(t), false, kMailUnavailable, -1, 2, "");
    return;
  }
  int extend = 0;
  if (GetValFromCtx(&t, "loginExtendErr", &extend)) extend = 0;
  WriteResp(t, nullptr, SessionFirstLogin(t), false, code, extend, 2, "");
}

void MailPortal(Transaction& t) {
  logs::Debug("[mail] recv mail portal, sessionId=%s", SessionIdMasked(t));
  if (t.Input.URI().size() > kMaxMailUrl) {
    logs::Error("[mail] url too long");
    t.Abort(400);
  }
  const std::string url = t.Input.URI();
  if (auto s = t.GetSession()) s->Set("mailPortalURL", Value::Text(url));
  std::string lang = t.GetForm("url_lang");
  // Cuts off a second query glued to the value: "zh?x=1" becomes "zh". Without a question mark
  // find gives npos and the whole text stays.
  lang = lang.substr(0, lang.find('?'));
  if (lang != "zh" && lang != "en") {
    logs::Debug("[mail] url not contains key language");
    lang = "en";
  }
  common::tolvutils::SetSessionLanguage(&t, lang);
  {
    std::lock_guard<std::mutex> lk(g_lastMu);
    g_last = LastLink{url, Clock::now()};
  }
  // 2 tells the decode page that the state could not be read; 1 is a first login and 0 is not.
  int first = 2;
  bool flag = false;
  if (auto read = common::qodb::GetFirstLoginFlag(); read && !read(flag)) first = flag ? 1 : 0;
  const auto* cfg = AuthConfig();
  t.Redirect(302, (cfg ? cfg->MailDecodePage : std::string()) +
                      common::rt::Format("?url_lang=%s&first_login=%d", lang, first));
}

void MailDecode(Transaction& t) {
  auto ctl = AuthController();
  BusyFlag busy;
  if (ctl) {
    uint32_t idle = 0;
    // Takes the flag from 0 to 1 in one step, so of two simultaneous requests one gets it and the
    // other is answered as busy. Without a controller the decode runs unguarded by the flag.
    if (!ctl->mailUrlStatus.compare_exchange_strong(idle, 1)) {
      // The wiping guard does not exist yet at this point, so the refused request clears its input
      // itself.
      WipeLoginInput(t);
      WriteResp(t, nullptr, std::nullopt, true, kMailUnavailable, 0, 1, "");
      return;
    }
    busy.flag = &ctl->mailUrlStatus;
  }
  // Declared after busy and so ended before it: the password has left the session by the time
  // another decode can start.
  struct WipeAtEnd {
    Transaction& t;
    ~WipeAtEnd() {
      WipeLoginInput(t);
      // The decoded password served the login: it leaves the session's parameters.
      if (auto m = ExtendData(t)) m->DeleteWiped("web_password");
    }
  } wipe{t};
  const std::string ip = ClientIp(t);
  if (lockip::LockIpEnable() && lockip::IsIpLocked(ip)) {
    if (canPreLoginRecordLog(ip)) {
      omsyslog::Print("LOGINFAIL", "%s %s %s", std::string(), ip, std::string("IP is being locked"),
                      omsyslog::SetOptionBySession(t.GetSession()));
    }
    SetExtendErr(t, kMailErrLocked);
    writeMailResp(kMailLoginFailed, t);
    return;
  }
  std::string src;
  // An unreadable address is passed on as empty, which decodeMailUrl answers with
  // kMailErrNoClient.
  if (GetValFromCtx(&t, "sourceIp", &src)) src.clear();
  if (uint32_t code = decodeMailUrl(t, src)) {
    writeMailResp(code, t);
    return;
  }
  AdminAuthBody in;
  if (!createMailAccount(t, in)) {
    writeMailResp(kMailLoginFailed, t);
    return;
  }
  auto req = std::make_shared<AdminAuthenReqMsg>();
  // A true result is an error here, as with the other calls returning Error.
  if (buildAuthRequest(t, *req, in)) {
    writeMailResp(kMailLoginFailed, t);
    return;
  }
  // The guards above end only after this returns, so the password stays available and other
  // decodes stay refused while the login runs.
  LoginAuth(t, req, false);
}

void GetMailParams(Transaction& t) {
  int status = 0;
  // A session that is not logged in gets no body from here at all, not even an error answer.
  if (GetValFromCtx(&t, "loginStatus", &status) || status != 1) return;
  writeMailResp(0, t);
}

// The library is loaded while the argument is evaluated, so removing this log line would remove
// the load as well.
void InitMailLink() { logs::Debug("[mail]load ztp so ret=%d", ztp_lib_init("libvelmora.so")); }

void ResetLastMailLink() {
  std::lock_guard<std::mutex> lk(g_lastMu);
  g_last = LastLink{};
}

}  // namespace service::auth::processreq
