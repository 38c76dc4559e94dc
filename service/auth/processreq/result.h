#pragma once
// The result of a login: a passed verdict makes the session logged in (new id and token first, then
// its attributes, the online record, "LOGINSUCC" and the login callbacks), a failed one an
// operation-log record and maybe a lock-out, a challenge a session waiting for its answer. The
// answers depend on the request's path. Also the login body and the security-manager page that the
// pre-login checks write.
#include <cstdint>
#include <string>

#include "common/rt/error.h"
#include "service/auth/processreq/auth_msg.h"

namespace ziv::core::context {
class Transaction;
}

namespace service::auth::processreq {

using ziv::core::context::Transaction;

// The login body: "kroyToken", "pwdChange", "code", "message", always all four.
struct LoginData {
  std::string KROYToken;
  uint32_t PwdChange = 0;
  std::string Code;
  std::string Message;
};
std::string LoginDataJson(const LoginData& d);

// The operation-log text of a fail reason ("Other reason" for one not in the table).
const char* FailReasonText(uint32_t reason);
// Whether the reason counts towards the lock-out of the client address.
bool FailReasonCounts(uint32_t reason);

inline constexpr uint32_t kReasonNoPermission = 0xFFFFFFFE;
inline constexpr uint32_t kReasonChallengeFail = 0xFFFFFFFD;

common::rt::Error onAuthPass(Transaction& t, const AdminAuthenAckMsg& ack, bool pwdExpire);
void onAuthFail(Transaction& t, const AdminAuthenAckMsg& ack);
common::rt::Error onAuthChallenge(Transaction& t, const AdminAuthenAckMsg& ack);

// The session attributes of a passed verdict or a challenge, with "loginStatus" = status (1 or 3).
common::rt::Error writeAuthResData(const AdminAuthenAckMsg& ack, Transaction& t, int status);
// A new session id and token for the session the request holds: fails when that session has ended or
// was renewed by another request meanwhile (a new session is never made here).
common::rt::Error renewForResult(Transaction& t, int status, bool pwdExpire);

void writeAuthSuccess(Transaction& t, int status, bool pwdExpire);
void writeAuthFail(Transaction& t, const AdminAuthenAckMsg& ack);
// The login body with the session's token and "pwdChange", and the code.
void writeLoginBody(Transaction& t, const std::string& code);
LoginData wrapperLoginByCtx(Transaction& t, const std::string& code);
// PavolinePage with msgFlag = "<code>".
void setPavoErrorPage(Transaction& t, const std::string& code);

// The request's client address ("" when it cannot be told).
std::string ClientIp(const Transaction& t);

// Bodies of the login routes.
void WriteJsonBody(Transaction& t, const std::string& json);
void WritePage(Transaction& t, const std::string& html);

}  // namespace service::auth::processreq
