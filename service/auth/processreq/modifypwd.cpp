/*
 * Carries on a login that the AAA service answered with a question instead of a verdict.
 * dealAuthModifyPwdResult sorts the prompt by its text and either parks the dialogue in the
 * session through openPwdChange or finishes the login through declineExpiry. A later ModifyPwd
 * request rebuilds its answers from the parked numbers, in runPwdChange or refusePwdChange. An
 * answer carries the transaction number of the prompt it replies to, so the steps run strictly one
 * after another. The session's "loginStatus" 2 joins the two halves: set on opening, required on
 * entry, cleared at the end.
 */
#include "service/auth/processreq/modifypwd.h"

#include <mutex>

#include "common/rt/text.h"
#include "common/tolvutils/ctx_values.h"
#include "service/auth/processreq/login.h"
#include "service/auth/processreq/processreq.h"
#include "service/auth/processreq/result.h"
#include "service/auth/processreq/transport.h"
#include "ziv/conn_record.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/manager.h"

namespace service::auth::processreq {

namespace logs = ziv::core::logs;
using common::rt::Error;
using ziv::core::sessions::SessionPin;
using ziv::core::sessions::SessionPtr;
using ziv::core::sessions::Value;

namespace {

// Seconds the user has to send the change form before the session holding the parked dialogue runs
// out.
constexpr int64_t kChangeLifeTime = 60;

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The prompt's answer record: its ids, reason and transaction, the indexes swapped, result 0.
std::shared_ptr<UserInteractAckMsg> AnswerTo(const UserInteractReqMsg& p, std::string input) {
  auto m = std::make_shared<UserInteractAckMsg>();
  m->VrID = p.VrID;
  m->VsysID = p.VsysID;
  m->TaskID = p.TaskID;
  m->TransNumber = p.TransNumber;
  m->InteractReason = p.InteractReason;
  m->TransID = p.TransID;
  // The answer travels back the way the prompt came, so the prompt's destination becomes the
  // source: a prompt from 4100 to 900 is answered from 900 to 4100.
  m->SourceIndex = p.DestIndex;
  m->DestIndex = p.SourceIndex;
  m->Result = 0;
  m->UserInput = std::move(input);
  return m;
}

// A copy of the session's answer record answering the prompt numbered transNumber.
std::shared_ptr<UserInteractAckMsg> StepOf(const UserInteractAckMsg& base, uint32_t transNumber, const std::string& input) {
  auto m = std::make_shared<UserInteractAckMsg>(base);
  m->TransNumber = transNumber;
  m->UserInput = input;
  return m;
}

// Ends a login that cannot go on: the session goes first, so no half-opened dialogue stays behind
// the 500.
void FailLogin(Transaction& t) {
  ziv::DestroyRequestSession(t);
  t.Abort(500);
}

// Parks the prompt in the session and tells the browser to show the change form. On an error
// nothing has been written to the response, and the caller fails the login.
Error openPwdChange(const UserInteractReqMsg& p, Transaction& t) {
  const SessionPtr s = t.GetSession();
  if (!s) return Error("nil session");
  // The session must still be the stored one: a new id first (fails when it has ended meanwhile).
  if (Error err = renewForResult(t, 2, false)) {
    logs::Error("[auth] set token error");
    return err;
  }
  s->Set("userName", Value::Text(p.UserName));
  s->Set("vrId", Value::Uint32(p.VrID));
  s->Set("vsysID", Value::Uint32(p.VsysID));
  s->Set("taskID", Value::Uint32(p.TaskID));
  // The prompt's numbers are kept as received, not swapped; whoever builds a record from them
  // later has to exchange "srcIndex" and "destIndex".
  s->Set("transNumber", Value::Uint32(p.TransNumber));
  s->Set("srcIndex", Value::Uint32(p.SourceIndex));
  s->Set("destIndex", Value::Uint32(p.DestIndex));
  s->Set("InteractReason", Value::Uint32(p.InteractReason));
  s->Set("transID", Value::Uint32(p.TransID));
  s->Set("remoteIP", Value::Text(ClientIp(t)));
  s->Set("ChangePwdMinPwdLen", Value::Uint32(p.MinPwdLen));
  s->Set("ChangePwdComplexType", Value::Uint32(p.ComplexType));
  // From here on ModifyPwd accepts this session; any other status makes it refuse.
  s->Set("loginStatus", Value::Int(2));
  common::tolvutils::SetSessionLanguage(&t, GetLanguage(t));
  s->SetLifeTime(kChangeLifeTime);
  s->Set("pwdChange", Value::Uint32(1));
  const auto* cfg = AuthConfig();
  // The page variant is told through its own script text, where "pwdChange = 0" is rewritten to 1;
  // the other login paths get the same news as JSON. Without a configuration the page is empty.
  if (isQZLoginPath(t)) {
    t.Output.SetHeader("Content-Type", "text/html; charset=utf-8");
    (void)t.WriteBody(common::rt::ReplaceAll(cfg ? cfg->PavolinePage : std::string(), "pwdChange = 0", "pwdChange = 1"));
  } else {
    t.Output.SetHeader("Content-Type", "application/json; charset=utf-8");
    (void)t.WriteBody(LoginDataJson(wrapperLoginByCtx(t, "")));
  }
  return {};
}

// Takes two round trips: the empty answer makes the service ask its question, and "N" answers that
// one. The reply to "N" should be the login verdict, which then goes the normal way through
// dealAuthResult.
void declineExpiry(const UserInteractReqMsg& p, Transaction& t) {
  AuthMsgPtr reply;
  if (Error err = procAuthMsgByTransId(AnswerTo(p, ""), ReplyWait(), &reply)) {
    logs::Error("[auth] send pwd will expire error=%s", err);
    return FailLogin(t);
  }
  // The cast also yields null for a reply of another type, so this one test covers every reply
  // that is not a prompt.
  auto next = std::dynamic_pointer_cast<UserInteractReqMsg>(reply);
  if (!next) {
    logs::Error("[auth] not user interact ack msg.");
    return FailLogin(t);
  }
  // Built from the second prompt, not from p, because "N" must carry the number of the question it
  // answers.
  if (Error err = procAuthMsgByTransId(AnswerTo(*next, "N"), ReplyWait(), &reply)) {
    logs::Error("[auth] send not modify pwd error=%s", err);
    return FailLogin(t);
  }
  if (auto ack = std::dynamic_pointer_cast<AdminAuthenAckMsg>(reply)) {
    logs::Debug("recv auth ack data detail: Result %d, VsysId %d", ack->Result, ack->VsysID);
    dealAuthResult(ack, t, true);
    return;
  }
  // A login left without a verdict is answered like an answer of unknown type.
  onAuthTimeOut(t);
}

// Removes the reply queue of the key however the confirmation ends.
struct RecvChannelEnd {
  uint32_t key;
  ~RecvChannelEnd() { destroyRecvChannel(key); }
};

// Queues the logout of the login whose password was just changed. Every value must be readable
// from the session, else the error is returned and no logout is sent.
Error logoutAfterChange(const SessionPtr& s) {
  uint32_t transNumber = 0, src = 0, dest = 0, vsys = 0;
  const struct {
    const char* key;
    uint32_t* dest;
    // Source and destination are read crosswise: with "srcIndex" 4100 and "destIndex" 900 stored,
    // the request goes from 900 to 4100.
    const char* err;
  } fields[] = {{"transNumber", &transNumber, "get TransNumber form session failed"},
                {"destIndex", &src, "get SourceIndex form session failed"},
                {"srcIndex", &dest, "get DestIndex form session failed"},
                {"vsysID", &vsys, "get vsys id form session failed"}};
  for (const auto& f : fields) {
    if (common::tolvutils::GetValFromSession(s.get(), f.key, f.dest)) {
      logs::Error("[auth] %s", f.err);
      return Error(f.err);
    }
  }
  auto req = std::make_shared<AdminDownReqMsg>();
  req->VsysID = vsys;
  req->SourceIndex = src;
  req->DestIndex = dest;
  req->DownReason = 1;
  // The logout opens a transaction of its own, so one fresh number serves as both its TransNumber
  // and its TransID.
  const uint32_t n = GenTransNum();
  req->TransNumber = n;
  req->TransID = n;
  return processAuthMsg(req, 0, Duration::zero());
}

// Stands in for the controller's mutex while no controller exists, so that LastChangeMessage is
// still guarded.
std::mutex& FallbackMutex() {
  static std::mutex mu;
  return mu;
}

// Wipes the request's body and parsed values when the request ends.
struct ModifyEnd {
  Transaction& t;
  ~ModifyEnd() { WipeLoginInput(t); }
};

}  // namespace

PwdChangeInput::~PwdChangeInput() {
  common::rt::WipeString(Old);
  common::rt::WipeString(New);
  common::rt::WipeString(Confirm);
}

// The string is allocated once and never freed, so the reference stays valid even while static
// objects are being destroyed.
std::string& LastChangeMessage() {
  static auto* m = new std::string("fail");
  return *m;
}

// The kind of prompt is recognised only by fragments of its English text, so a reworded prompt
// falls through to the last branch. "Warning: The password will expire in 3 days" matches the
// decline branch.
void dealAuthModifyPwdResult(const std::shared_ptr<UserInteractReqMsg>& prompt, Transaction& t) {
  // The session can neither age out nor be missed by its own requests while its dialogue opens.
  SessionPin pin(t.GetSession());
  const std::string& text = prompt->InteractPrompt;
  if (Contains(text, "Warning: The password is already expired") ||
      Contains(text, "Warning: The initial password poses security risks")) {
    logs::Debug("[auth] pwd must modify");
    if (Error err = openPwdChange(*prompt, t)) {
      logs::Error("[auth] process aaa res data error");
      FailLogin(t);
    }
    return;
  }
  if (Contains(text, "Warning: The password will expire in")) {
    logs::Debug("[auth] pwd is going to expire");
    declineExpiry(*prompt, t);
    return;
  }
  // A prompt of no known kind leaves the login without a verdict.
  logs::Error("[auth] unknown prompt, login failed");
  onAuthTimeOut(t);
}

// Holds the whole exchange: the first answer uses the session's number, the later ones the number
// of the prompt just received. With 50 stored and prompts 11 to 14 the answers are numbered 50,
// 11, 12, 13, 14.
Error runPwdChange(const SessionPtr& s, const std::function<Error(PwdChangeInput&)>& readInput, Duration wait) {
  UserInteractAckMsg base;
  if (Error err = buildModifyPwdRequest(s, base)) return err;
  AuthMsgPtr reply;
  if (Error err = procAuthMsgByTransId(StepOf(base, base.TransNumber, ""), wait, &reply)) {
    logs::Error("[auth] send modify pwd ack error=%s", err);
    return err;
  }
  // Input is read only once the service has replied to the empty answer. The record wipes itself
  // on every return below.
  PwdChangeInput in;
  if (Error err = readInput(in)) return err;
  // A NUL would cut a password short on the link.
  if (in.Old.empty() || in.New.empty() || in.Confirm.empty() || in.New != in.Confirm || HasNul(in.Old) ||
      HasNul(in.New) || HasNul(in.Confirm)) {
    logs::Error("[auth] input error.");
    return Error("bad request");
  }
  const struct {
    const std::string* input;
    const char* noPrompt;
    const char* sendFailed;
  } steps[] = {
      {nullptr, "[auth] recv no request : The password needs to be changed. Change now.", "[auth] send confirm pwd error=%s"},
      {&in.Old, "[auth] recv no request : Please enter old password.", "[auth] send old pwd ack error=%s"},
      {&in.New, "[auth] recv no request : Please enter new password.", "[auth] send new pwd error"},
  };
  static const std::string kYes = "Y";
  // Each round first checks the reply left by the round before, then overwrites it with the next
  // one; the reply to the new password is checked after the loop.
  for (const auto& step : steps) {
    auto prompt = std::dynamic_pointer_cast<UserInteractReqMsg>(reply);
    if (!prompt) {
      logs::Info("%s", step.noPrompt);
      return Error("bad request");
    }
    // Both branches of the choice are lvalues, so the password is not copied into a temporary
    // here.
    if (Error err = procAuthMsgByTransId(StepOf(base, prompt->TransNumber, step.input ? *step.input : kYes),
                                         wait, &reply)) {
      // One of the texts has no placeholder for the error, so it is logged as plain text.
      if (std::string_view(step.sendFailed).find('%') != std::string_view::npos) {
        logs::Error(step.sendFailed, err);
      } else {
        logs::Error("%s", step.sendFailed);
      }
      return err;
    }
  }
  auto prompt = std::dynamic_pointer_cast<UserInteractReqMsg>(reply);
  if (!prompt) {
    logs::Info("%s", "[auth] recv no request : Please confirm new password.");
    return Error("bad request");
  }
  // The confirmation is answered twice: the result prompt, then the final message.
  auto confirm = StepOf(base, prompt->TransNumber, in.Confirm);
  // Taken now because the record is released before the waits that need the key.
  const uint32_t key = confirm->GetTransId();
  // The queue must exist before the record is sent, or a quick reply would find no receiver. The
  // guard below is made only after this succeeded.
  if (Error err = initRecvChannel(key)) return err;
  {
    RecvChannelEnd end{key};
    SendQueue().Send(confirm);
    // Drops this task's hold on the record with the password, so it is not kept alive through the
    // waits.
    confirm.reset();
    AuthMsgPtr result;
    if (Error err = waitMsg(key, wait, result)) {
      // No result: the change cannot be taken as made.
      logs::Error("[auth] wait last res err");
      return err;
    }
    auto res = std::dynamic_pointer_cast<UserInteractReqMsg>(result);
    if (!res) {
      logs::Error("[auth] modify password failed");
      return Error("last req type assert failed");
    }
    if (!Contains(res->InteractPrompt, "The password has been changed successfully")) {
      // Kept for ModifyPwd, which shows the service's own reason to the user in place of "fail".
      LastChangeMessage() = res->InteractPrompt;
      logs::Error("[auth] modify failed, aaa ret is : %s", res->InteractPrompt);
      return Error("change pwd failed");
    }
    AuthMsgPtr last;
    // The success prompt has already settled the change, so a missing final message is only logged
    // and the logout still follows.
    if (waitMsg(key, wait, last)) logs::Error("[auth] wait auth ack err");
  }
  return logoutAfterChange(s);
}

// Sends the session's first answer with an empty input and result 4; no password is read on this
// path.
Error refusePwdChange(const SessionPtr& s) {
  auto m = std::make_shared<UserInteractAckMsg>();
  if (Error err = buildModifyPwdRequest(s, *m)) return err;
  m->Result = 4;
  return processAuthMsg(m, 0, Duration::zero());
}

void ModifyPwd(Transaction& t) {
  auto ctl = AuthController();
  // ctl is declared before the lock and so outlives it, keeping the mutex alive until it is
  // released.
  std::lock_guard<std::mutex> lk(ctl ? ctl->authGlobalMutex : FallbackMutex());
  ModifyEnd end{t};
  // Reset under the lock, so a refusal text from an earlier change cannot show up in this answer.
  LastChangeMessage() = "fail";
  const SessionPtr s = t.GetSession();
  int status = 0;
  if (!s) {
    logs::Error("[auth] session is nil");
  } else if (common::tolvutils::GetValFromCtx(&t, "loginStatus", &status) || status != 2) {
    status = 0;  // no change pending: nothing is sent and nothing changes
  }
  bool ok = false;
  if (status == 2) {
    SessionPin pin(s);
    if (!IsMeshConnected()) {
      logs::Error("[auth] process login request, but mesh is ont connected.");
    } else if (getJsonInputBody(t)) {
      logs::Error("[auth] get modify input body err.%s", "the body is not a JSON object");
    } else {
      bool isChange = false;
      if (getInputBodyByKey(t, "isChange", isChange)) {
        logs::Error("[auth] can not get isChange data form req.");
        // A missing or unreadable flag counts as a refusal, so no password is sent on a malformed
        // request.
        isChange = false;
      }
      if (isChange) {
        // The reader runs inside the dialogue, after the first reply; the first field that cannot
        // be read ends the change with its error.
        Error err = runPwdChange(s, [&t](PwdChangeInput& in) -> Error {
          if (Error e = getInputBodyByKey(t, "oldPwd", in.Old)) return e;
          if (Error e = getInputBodyByKey(t, "newPwd", in.New)) return e;
          return getInputBodyByKey(t, "confirmNewPwd", in.Confirm);
        }, ReplyWait());
        if (err) logs::Error("[auth] modify error, err: %s", err);
        ok = !err;
      } else {
        ok = !refusePwdChange(s);
      }
    }
  }
  LoginData d;
  if (ok) {
    d.Message = "success";
  } else {
    d.Code = "501";
    d.Message = LastChangeMessage();
  }
  WriteJsonBody(t, LoginDataJson(d));
  // Cleared whether the change worked or not: a second POST on this session finds 0, sends nothing
  // and gets the failure body.
  if (status == 2) {
    s->Set("loginStatus", Value::Int(0));
    s->Set("pwdChange", Value::Uint32(0));
  }
}

}  // namespace service::auth::processreq
