#pragma once
// The authentication controller's actions besides the login: the logout, the answer to a challenge,
// the first administrator account of a new device (with the optional automatic login and console
// set-up), the heartbeat of logged-in pages and the keep-alive.
//
// Every copy of a verification code or password these actions read (the request body and form, the
// records sent, the automatic login's request) is overwritten with zero bytes before the request
// ends, on every path.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/rt/error.h"

namespace ziv::core::context {
class Transaction;
}

namespace service::auth::processreq {

using ziv::core::context::Transaction;

// GET on LogOutPage and LogOutURL: ends the login at the AAA service (when logged in) and always ends
// the session: online entry removed, "WEB_USER_LOGOUT", logout callbacks, "loginStatus" 0, session
// destroyed with its cookie expired, 302 to the login page with "?lang=" and the session's language.
// With the AAA link down the request is answered with a bare 500 after those end steps (no redirect).
void Logout(Transaction& t);
// The end steps of Logout (run on every exit of the action); redirect: whether to write the redirect.
void logoutEndSteps(Transaction& t, bool redirect);

// POST on ChallengeCodePage, form fields "Token" and "verificationcode": relays the code of a
// pending challenge ("loginStatus" 3) and answers from the verdict like a login. A locked client
// address is refused without asking the AAA service.
void SecondCertification(Transaction& t);

// POST on SubMitInitAccountURL while the device's first-login flag is set: asks the AAA service to
// create the account of the JSON body ("username", "password", "passwordAgain", optional booleans
// "forceChangePwd" and "createTerminal"); with "createTerminal" it then logs in as that account and
// sets the console up for it on a command-line channel.
void SubmitInitAccount(Transaction& t);

// The ServiceType and IsForceChangePwd of an account creation from its two optional flags (absent:
// nullptr).
struct InitAccountFlags {
  uint32_t ServiceType = 0x200;
  uint8_t IsForceChangePwd = 0;
};
InitAccountFlags initAccountFlags(const bool* forceChangePwd, const bool* createTerminal);

// Whether the name may go into the console set-up script: not empty, no blank, no control character
// (below 0x20, or 0x7F).
bool isTerminalUserName(std::string_view name);
// The console set-up script for the account name: seven lines, each ended by a line feed.
std::string terminalSetupScript(std::string_view name);

// GET on HeartBeatURL: the heartbeat data of a logged-in session or one waiting for its challenge
// answer; 507 to the login page otherwise; 400 without an integer form field "language" of at most 1.
void HeartBeat(Transaction& t);
// GET on GetPwdRuleURL: the password rule of the session's virtual system
// ({"similar_check","complex_type","min_pwd_len"}, or {}), compressed when the client accepts it.
void GetPwdRule(Transaction& t);
// GET on "/keepalive": an empty answer with the security headers (the router renewed the session's
// access time); 507 to the login page without a session.
void KeepAlive(Transaction& t);

}  // namespace service::auth::processreq
