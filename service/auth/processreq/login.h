#pragma once
// The login pipeline: a posted user name and password go through the login limiter, the input
// readers and the pre-login checks to the AAA service, and its verdict to the result handling
// (result.h). The actions Login (JSON body, or the form on the security-manager page), QZLogin and
// CloudLogin are the authentication controller's.
//
// Every copy of the password (the body buffers, the parsed body, the form fields, AdminAuthBody and
// the request record) is overwritten with zero bytes before the request ends, on every path; logs
// name a failure by a fixed text, never by body bytes.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/omsyslog/omsyslog.h"
#include "common/rt/error.h"
#include "service/auth/config/config.h"
#include "service/auth/processreq/auth_msg.h"
#include "service/auth/userctl/userctl.h"

namespace ziv::core::context {
class Transaction;
}

namespace service::auth::processreq {

using ziv::core::context::Transaction;

// The longest user name a login takes (longer ones are a bad request): it is kept in the session.
inline constexpr size_t kMaxUserName = 256;

// The login input. The password is overwritten with zero bytes when the record ends.
struct AdminAuthBody {
  std::string UserName, Password, Captcha, Language;
  bool ConfirmAlert = false;
  AdminAuthBody() = default;
  AdminAuthBody(const AdminAuthBody&) = delete;
  AdminAuthBody& operator=(const AdminAuthBody&) = delete;
  ~AdminAuthBody();
};

// The client address's turn at the login: while the lock-out is on, the attempts of one address (logins
// and challenge answers) run one at a time from the lock-out check to the counting of their failure,
// so that attempts sent side by side cannot try more passwords than the lock-out allows.
class LoginTurn {
 public:
  LoginTurn() = default;
  LoginTurn(const LoginTurn&) = delete;
  LoginTurn& operator=(const LoginTurn&) = delete;
  ~LoginTurn();  // gives the turn back
  // Waits up to 20 s for the turn; when it does not come, answers 500 "system is busy, please try again
  // later." and returns false.
  bool Take(Transaction& t);

 private:
  std::optional<std::string> ip_;  // the address whose turn is held
};

// ---- the attempt ----
// What a login request tries, kept in the request (not in its session) until the verdict makes it the
// session's login (pass, challenge, password dialogue): a refused or failed attempt leaves a logged-in
// session exactly as it was. It lives from the login request record's building to the end of LoginAuth.
// (The request record AdminAuthenReqMsg carries the attempt's index.)
struct LoginAttempt {
  std::string UserName;
  std::optional<std::string> Lang;  // chosen by an already logged-in session: set on the verdict
  userctl::OnlinePlacePtr Place;    // the online place kept by the limit check
};
// The request's attempt; nullptr outside a login.
LoginAttempt* CurrentAttempt(Transaction& t);
// The verdict makes the attempt the session's login: what waited for it goes into the session.
void AdoptAttempt(Transaction& t);
// The operator of the login's operation-log records: the session's, named after the attempt's user
// while the session has no user of its own.
common::omsyslog::Option LoginRecordOption(Transaction& t);

// ---- inputs ----
// The request body as one JSON object (parsed once per request): "body is not a JSON object".
common::rt::Error getJsonInputBody(Transaction& t);
// A member of the JSON object body, of the kind asked for: "body is not a JSON object",
// "[auth]without key=<key>", "[auth]data type assert failed".
common::rt::Error getInputBodyByKey(Transaction& t, const char* key, std::string& out);
common::rt::Error getInputBodyByKey(Transaction& t, const char* key, bool& out);
// A text that the link's records cannot carry intact (they end a text at its first NUL).
bool HasNul(std::string_view s);
// Whether the request's path is the security-manager page's login (QZLoginUrl), letter case aside.
bool isQZLoginPath(const Transaction& t);
// "username" and "password": the form fields on the QZLogin path (missing reads as empty), else the
// JSON object body's string members. Errors (fixed texts): "body is not a JSON object",
// "[auth]without key=<key>", "[auth]data type assert failed".
common::rt::Error getUserInfo(Transaction& t, AdminAuthBody& out);
common::rt::Error getUserName(Transaction& t, std::string& out);
// A text input ("captcha", "language", ...): nothing when it cannot be read (on the QZLogin path an
// empty form field reads as nothing).
std::optional<std::string> getBaseLoginInput(Transaction& t, const char* key);
// "zh_CN" or "en" from the input "language"; anything else "zh_CN".
std::string GetLanguage(Transaction& t);
// "confirmAlert": a form field parsed as a boolean on the QZLogin path, else a JSON boolean.
common::rt::Error getConfirmAlert(Transaction& t, bool& out);
// Overwrites the request's body, parsed body and form fields with zero bytes.
void WipeLoginInput(Transaction& t);

// ---- pre-login checks (the list beforeLoginCheckFunc is filled with them by the service start) ----
common::rt::Error loginPreActs(Transaction& t);
common::rt::Error lockIpCheck(Transaction& t);
common::rt::Error captchaCheck(Transaction& t);
common::rt::Error loginLimitCheck(Transaction& t);
void InitBeforeLoginChecks();

// The table of pre-login operation-log records: at most one per client address in 60 s.
class PreLoginLogTable {
 public:
  explicit PreLoginLogTable(std::function<int64_t()> clock = nullptr);
  bool canRecord(const std::string& ip);
  size_t Size() const;

 private:
  std::function<int64_t()> clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t> last_;
};
bool canPreLoginRecordLog(const std::string& ip);

// The login permission rule for a passed administrator (level 65535: by user group).
bool permitLogin(const config::LoginPermissionRule& rule, uint32_t level, uint32_t ugId);

// ---- the pipeline ----
common::rt::Error buildAuthRequest(Transaction& t, AdminAuthenReqMsg& req, const AdminAuthBody& in);
void Login(Transaction& t);
void QZLogin(Transaction& t);
void CloudLogin(Transaction& t);
// Runs the checks (when runChecks), relays the request, waits for the verdict and dispatches it.
void LoginAuth(Transaction& t, const std::shared_ptr<AdminAuthenReqMsg>& req, bool runChecks);
void dealAuthResult(const std::shared_ptr<AdminAuthenAckMsg>& ack, Transaction& t, bool pwdExpire);
// Logs the administrator of a passed verdict out again (down reason 1), waiting up to 20 s.
void procLogoutByAuthenAck(const AdminAuthenAckMsg& ack);
// The answer of a login without a usable verdict: "LOGINFAIL" "Authentication time out", code "508".
void onAuthTimeOut(Transaction& t);

}  // namespace service::auth::processreq
