#pragma once
// The password dialogue of the AAA service, turned into a web dialogue. A login answered with a
// prompt instead of a verdict: an expired or initial password opens a pending change (the session
// goes to "loginStatus" 2 for 60 s and the browser is told "pwdChange" 1); an expiry warning is
// declined at once ("N") so that the login completes with "pwdChange" 2. ModifyPwd answers the
// pending prompts with the change form's values and logs the administrator out after a change.
//
// Every copy of a password (the request body, its parsed values, the records sent) is overwritten with
// zero bytes on every exit; logs name failures by fixed texts.
#include <functional>
#include <memory>
#include <string>

#include "common/rt/duration.h"
#include "common/rt/error.h"
#include "service/auth/processreq/auth_msg.h"
#include "ziv/core/sessions/session.h"

namespace ziv::core::context {
class Transaction;
}

namespace service::auth::processreq {

using ziv::core::context::Transaction;

// A login answered with a prompt (the login request's own task, its session pinned meanwhile).
void dealAuthModifyPwdResult(const std::shared_ptr<UserInteractReqMsg>& prompt, Transaction& t);

// POST on ModifyPwdReq: {"isChange": boolean, "oldPwd", "newPwd", "confirmNewPwd"}. Only a session in
// "loginStatus" 2 enters the dialogue; any other gets the failure body and nothing changes. Always
// answers 200 with the login body: "success", or "501" with "fail" or the AAA service's refusal.
void ModifyPwd(Transaction& t);

// The three passwords of a change, overwritten with zero bytes when the record ends.
struct PwdChangeInput {
  std::string Old, New, Confirm;
  PwdChangeInput() = default;
  PwdChangeInput(const PwdChangeInput&) = delete;
  PwdChangeInput& operator=(const PwdChangeInput&) = delete;
  ~PwdChangeInput();
};

// The change steps against the AAA service for the session's pending prompt: the empty answer, then
// (with the input read by readInput, which may fail) "Y", old, new and confirmation, each answering
// the prompt before it, then the logout of the login. Errors end the change (nothing retried). wait:
// the wait for each reply (20 s).
common::rt::Error runPwdChange(const ziv::core::sessions::SessionPtr& s,
                               const std::function<common::rt::Error(PwdChangeInput&)>& readInput,
                               common::rt::Duration wait);
// The refusal of the change: the session's answer record with result 4, queued without waiting.
common::rt::Error refusePwdChange(const ziv::core::sessions::SessionPtr& s);

// The failure message of the change in progress ("fail" or the AAA service's refusal text); read and
// written only while authGlobalMutex is held.
std::string& LastChangeMessage();

}  // namespace service::auth::processreq
