#pragma once
// The transport of the AAA messages: one send task that serialises every outgoing message, waits
// for answers on reply queues keyed by transaction id or number, the receive dispatch on the mesh
// receive thread, the transaction counter, the request builders, the logout of destroyed logged-in
// sessions (a queue of 200 and a task of its own), the forced logout sent by the AAA service, and the
// bring-up of the mesh link (127.0.0.1:22399 to 127.0.0.1:20103).
//
//   AuthMsgPtr answer;
//   if (auto err = procAuthMsgByTransId(req, Seconds(110), &answer)) ...   // "wait timeout", ...
//   if (auto ack = std::dynamic_pointer_cast<AdminAuthenAckMsg>(answer)) ...
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/rt/chan.h"
#include "common/rt/duration.h"
#include "common/rt/error.h"
#include "service/auth/processreq/auth_msg.h"
#include "ziv/core/sessions/session.h"
#include "ziv/runm/runm.h"

namespace ziv::core::context {
class Transaction;
}

namespace service::auth::processreq {

using common::rt::Duration;
using ziv::core::context::Transaction;
using ziv::core::sessions::SessionPtr;

// ---- durations ----
Duration ReplyWait();      // 20 s: the logouts, account creations and password-dialogue steps
Duration LoginWait();      // 110 s
Duration ChallengeWait();  // 300 s

// ---- the transaction counter ----
// A fresh value: one atomic increment, wrapping; every caller gets a value of its own.
uint32_t GenTransNum();
// Seeds the counter again with 32 bits of the worker's random source (a failed draw keeps it).
void initNumGen();

// ---- sending and waiting ----
// Key kinds of a wait.
inline constexpr int kKeyTransNumber = 1;  // any other value: GetTransId

// Hands msg to the send task and, unless wait is 0, waits for the answer under its key. Errors:
// "channel id already exist" (nothing sent), "wait timeout", "recv channel closed".
Error processAuthMsg(const AuthMsgPtr& msg, int keyKind, Duration wait, AuthMsgPtr* answer = nullptr);
// processAuthMsg keyed by GetTransId, through the replaceable hook below.
Error procAuthMsgByTransId(const AuthMsgPtr& msg, Duration wait, AuthMsgPtr* answer = nullptr);
using ProcAuthMsgFunc = std::function<Error(const AuthMsgPtr&, Duration, AuthMsgPtr*)>;
ProcAuthMsgFunc& ProcAuthMsgByTransIdHook();

// The three steps of a wait (the password dialogue hands its message to the send queue itself).
Error initRecvChannel(uint32_t key);                             // "channel id already exist"
Error waitMsg(uint32_t key, Duration wait, AuthMsgPtr& answer);  // "invalid timeout", "channel not exist", ...
void destroyRecvChannel(uint32_t key);

// The send queue (a hand-over: the sender waits until the send task takes the message).
common::rt::Chan<AuthMsgPtr>& SendQueue();
// The logout queue of destroyed sessions (room for 200).
common::rt::Chan<std::shared_ptr<AdminDownReqMsg>>& LogoutQueue();

// The send task and the logout-queue task (their bodies; StartAuthTasks runs them resident, 300 s).
void authMsgSend(ziv::runm::Heartbeat& hb);
void sessionDestroyMsgMain(ziv::runm::Heartbeat& hb);
void StartAuthTasks();

// ---- receiving ----
// Delivers a received answer to the requester waiting under its GetTransId; nobody waiting: a
// warning; a full reply queue: dropped at once with an error line.
void produceMsg(const AuthMsgPtr& msg);
// The receive callback of the mesh link: takes every whole message waiting (32 at a time) and
// dispatches each by its identifier.
void recvAuthMsg(int32_t fd);
// The forced logout of the AAA service, on a task of its own; takes the record (malloc'ed by the
// dispatch with new) and releases it.
void onRecvAuthenCutMsg(Nac_AdminDownReqMsg_struct* rec);
// A reconciliation list of the AAA service, on a task of its own; takes the record and releases it.
void onRecvReconciliationMsg(Nac_AdminReconciliationMsg_struct* rec);

// ---- sessions ----
// Every destroyed session: a logged-in one ("loginStatus" 1) is logged out at the AAA service
// through the logout queue; the logout callbacks run for it.
void OnSessionDestroy(const SessionPtr& s);

// ---- the mesh link ----
// Brings the link up with the fixed addresses; returns only once it stands (retrying every 1 s).
Error initMesh();
// The same with the given addresses.
Error InitMeshAt(const std::string& clientIp, int32_t clientPort, const std::string& serverIp, int32_t serverPort);

// ---- request builders ----
Error buildLogoutReq(Transaction* t, uint32_t downReason, AdminDownReqMsg& req);
Error buildSessionTimeOutLogoutReq(const SessionPtr& s, AdminDownReqMsg& req);
Error buildChallengeRequest(Transaction* t, AdminAuthenReqMsg& req);
Error fillReqBySession(const SessionPtr& s, AdminAuthenReqMsg& req);
Error buildModifyPwdRequest(const SessionPtr& s, UserInteractAckMsg& req);

}  // namespace service::auth::processreq
