/*
 * Carries authentication messages between the request handlers and the AAA service over one mesh
 * link. A requester registers a reply queue under a transaction key, hands its message to the send
 * queue and waits a bounded time; a resident task does the actual sending. The receive callback
 * unpacks what comes in and either puts an answer into the reply queue found by its transaction id
 * or starts a task for a request the service itself makes, such as a cut. Ended sessions go
 * through a logout queue of their own, which a second resident task feeds into the send queue. The
 * resident tasks must be running before anything is sent, as nothing else here empties these
 * queues. The transaction counter, the map of reply queues and the two outgoing queues are shared
 * by the whole process.
 */
#include "service/auth/processreq/transport.h"

#include <errno.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mesh/mesh.h"
#include "common/omsyslog/omsyslog.h"
#include "common/rt/format.h"
#include "common/rt/go.h"
#include "common/tolvutils/convert.h"
#include "common/tolvutils/ctx_values.h"
#include "gralo_mesh.h"
#include "service/auth/authcallback/authcallback.h"
#include "service/auth/processreq/reconciliation.h"
#include "service/auth/userctl/userctl.h"
#include "ziv/conn_record.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/manager.h"
#include "ziv/core/utils/random.h"
#include "ziv/core/utils/utils.h"

namespace service::auth::processreq {

namespace logs = ziv::core::logs;
namespace omsyslog = common::omsyslog;
using common::rt::Seconds;
using common::tolvutils::GetValFromSession;

namespace {

// One buffer takes all messages of a read, at most 32 of them; a message that does not fit comes
// back as EMSGSIZE and is skipped by recvAuthMsg.
constexpr uint32_t kRecvBufLen = 65536;
constexpr uint32_t kRecvVecs = 32;
// Answers that may lie unread under one key. processAuthMsg takes one per registration, so the
// rest is slack; when all five places are taken, produceMsg drops the next.
constexpr size_t kReplyRoom = 5;
// Logouts that may wait before OnSessionDestroy blocks the thread that ends the session.
constexpr size_t kLogoutRoom = 200;
constexpr uint64_t kResidentTimeout = 300;

// ---- counter ----

uint32_t DrawRandom(bool& ok) {
  // The value counts only when ok is set: a short read, say 2 of the 4 bytes, may leave v partly
  // filled and is reported as a failure.
  uint32_t v = 0;
  Error err;
  size_t n = ziv::core::utils::ReadRandom(reinterpret_cast<uint8_t*>(&v), sizeof v, err);
  ok = !err && n == sizeof v;
  return v;
}

// Holds the number given out last: with 41 stored, GenTransNum returns 42, and after 4294967295
// comes 0. The first use seeds it at random, so that a restarted process is unlikely to repeat
// recent numbers; if the draw fails it starts at 0 and the first number is 1.
std::atomic<uint32_t>& Counter() {
  static std::atomic<uint32_t> c{[] {
    bool ok = false;
    uint32_t v = DrawRandom(ok);
    return ok ? v : 0u;
  }()};
  return c;
}

// ---- reply queues ----

struct channelNode {
  common::rt::Chan<AuthMsgPtr> ch{kReplyRoom};
};

// mu guards the map, not the queues in it. Transaction ids and transaction numbers share this one
// key space, so an id and a number of equal value cannot be registered at the same time.
struct ReplyMap {
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<channelNode>> nodes;
};
ReplyMap& Replies() {
  static auto* m = new ReplyMap;  // lives as long as the process: the receive thread may use it at exit
  return *m;
}

// Returns a shared owner, so the node outlives both the lock and a destroyRecvChannel on another
// thread. Callers can thus wait on or fill the queue without holding the map's lock.
std::shared_ptr<channelNode> FindNode(uint32_t key) {
  std::lock_guard<std::mutex> lk(Replies().mu);
  auto it = Replies().nodes.find(key);
  return it == Replies().nodes.end() ? nullptr : it->second;
}

// ---- receive dispatch ----

// Unpacks a received payload into its native record, converts it and delivers it; a payload the
// library refuses is logged and dropped.
template <class Rec, class Convert>
void unpackAndDeliver(uint32_t id, const char* data, uint32_t len, int (*unpack)(const uint8_t*, uint32_t, Rec*),
                      void (*release)(Rec*), Convert convert) {
  Rec rec;
  if (unpack(reinterpret_cast<const uint8_t*>(data), len, &rec) != 0) {
    logs::Error("[auth] unpack AAA msg failed, id=%x, len=%d", id, len);
    release(&rec);
    return;
  }
  // The converted message must own its data, because the native record is released before
  // produceMsg passes the message to the waiting thread. A null result of the conversion is
  // dropped by produceMsg.
  AuthMsgPtr m = convert(rec);
  release(&rec);
  produceMsg(m);
}

// Unpacks a payload into a record of its own and hands it to a task labelled `label`, which owns it.
template <class Rec>
void unpackAndStart(uint32_t id, const char* data, uint32_t len, int (*unpack)(const uint8_t*, uint32_t, Rec*),
                    void (*release)(Rec*), const std::function<std::string(const Rec&)>& label, void (*handler)(Rec*)) {
  // On the heap because the task outlives this call. The unpacking is done here and not in the
  // task, since data lies in the receive buffer, which the next read overwrites.
  auto* rec = new Rec;
  if (unpack(reinterpret_cast<const uint8_t*>(data), len, rec) != 0) {
    logs::Error("[auth] unpack AAA msg failed, id=%x, len=%d", id, len);
    release(rec);
    delete rec;
    return;
  }
  // Built before the start: once the task runs, the handler may already have freed rec.
  std::string name = label(*rec);
  // Ownership passes to the handler only if the start succeeds; it then has to release and delete
  // the record. After a failed start that is still done here.
  if (!common::rt::Go(name, [rec, handler] { handler(rec); })) {
    logs::Error("[auth] start task %s failed, msg dropped", name);
    release(rec);
    delete rec;
  }
}

// Runs on the receiving thread, so the four kinds that go to a waiter are delivered without
// blocking. The two requests of the service get a task each, as their handling may take long; a
// cut with source_index 7 runs under the label "AAACutMsgHandler(7)".
void dispatch(const MESH_MSG_VEC_S& v) {
  switch (v.uiMsgID) {
    case NAC_ADMIN_AUTHEN_ACK_MSG_ID:
      logs::Info("[auth] TOLV Server recv from AAA CAdminAuthenAckMsg msg.");
      unpackAndDeliver<Nac_AdminAuthenAckMsg_struct>(v.uiMsgID, v.pscMsgBuf, v.uiMsgLen, &Nac_AdminAuthenAckMsg__unpack,
                                                     &Nac_AdminAuthenAckMsg_free__unpacked,
                                                     [](const auto& n) {
                                                       // The verdict is noted inside the conversion and so
                                                       // ahead of produceMsg: a requester woken by this
                                                       // answer finds it noted already.
                                                       auto ack = AdminAuthenAckMsg::FromNative(n);
                                                       // Before any later list of the same read is handled.
                                                       if (ack) NoteDeliveredVerdict(*ack);
                                                       return ack;
                                                     });
      break;
    case NAC_USER_INTERACT_REQ_MSG_ID:
      logs::Info("TOLV Server recv form AAA userInteractReqMsg msg.");
      unpackAndDeliver<Nac_UserInteractReqMsg_struct>(
          v.uiMsgID, v.pscMsgBuf, v.uiMsgLen, &Nac_UserInteractReqMsg__unpack, &Nac_UserInteractReqMsg_free__unpacked,
          [](const auto& n) { return UserInteractReqMsg::FromNative(n); });
      break;
    case NAC_ADMIN_DOWN_ACK_MSG_ID:
      logs::Info("[auth] TOLV Server recv form AAA CAdminDownAckMsg msg");
      unpackAndDeliver<Nac_AdminDownAckMsg_struct>(v.uiMsgID, v.pscMsgBuf, v.uiMsgLen, &Nac_AdminDownAckMsg__unpack,
                                                   &Nac_AdminDownAckMsg_free__unpacked,
                                                   [](const auto& n) { return AdminDownAckMsg::FromNative(n); });
      break;
    case NAC_ADMIN_DEFAULT_USER_CREATE_ACK_MSG_ID:
      logs::Info("TOLV Server recv form AAA AdminDefaultUserCreateAckMsg msg.");
      unpackAndDeliver<Nac_AdminDefaultUserCreateAckMsg_struct>(
          v.uiMsgID, v.pscMsgBuf, v.uiMsgLen, &Nac_AdminDefaultUserCreateAckMsg__unpack,
          &Nac_AdminDefaultUserCreateAckMsg_free__unpacked,
          [](const auto& n) { return AdminDefaultUserCreateAckMsg::FromNative(n); });
      break;
    case NAC_ADMIN_DOWN_REQ_MSG_ID:
      logs::Info("[auth] TOLV Server recv form AAA CAdminDownReqMsg msg.");
      unpackAndStart<Nac_AdminDownReqMsg_struct>(
          v.uiMsgID, v.pscMsgBuf, v.uiMsgLen, &Nac_AdminDownReqMsg__unpack, &Nac_AdminDownReqMsg_free__unpacked,
          [](const Nac_AdminDownReqMsg_struct& r) {
            return common::rt::Format("%s(%d)", "AAACutMsgHandler", r.source_index);
          },
          &onRecvAuthenCutMsg);
      break;
    case NAC_ADMIN_RECONCILIATION_MSG_ID:
      logs::Info("[auth] TOLV Server recv form AAA AdminReconciliationMsg msg.");
      unpackAndStart<Nac_AdminReconciliationMsg_struct>(
          v.uiMsgID, v.pscMsgBuf, v.uiMsgLen, &Nac_AdminReconciliationMsg__unpack,
          &Nac_AdminReconciliationMsg_free__unpacked,
          [](const Nac_AdminReconciliationMsg_struct&) { return std::string("AAAReconMsgHandler"); },
          &onRecvReconciliationMsg);
      break;
    default:
      logs::Error("[auth] recv unknow AAA msg");
      break;
  }
}

// Does nothing when no client is found for fd.
void reconnectLink(int32_t fd) {
  if (auto c = common::mesh::LookupClient(fd)) c->Reconnect();
}

// The loop of a resident task that serves a queue: the watchdog is beaten every 30 s while nothing
// comes and around every item; a closed queue ends the task with the error line.
template <class T, class F>
void serveQueue(common::rt::Chan<T>& q, ziv::runm::Heartbeat& hb, const char* closedLine, F onItem) {
  for (;;) {
    auto m = q.RecvFor(Seconds(30));
    // An empty result means that 30 s passed or that the queue was closed; only the second ends
    // the loop. An item that was received is still handled, even if the queue has been closed
    // meanwhile.
    if (!m && q.Closed()) {
      logs::Error("%s", closedLine);
      return;
    }
    ziv::runm::ClearWatchDog(hb);
    // Both can fail: nothing arrived, or the item is itself a null pointer, which the handlers
    // would dereference.
    if (m && *m) {
      onItem(*m);
      ziv::runm::ClearWatchDog(hb);
    }
  }
}

// ---- session values ----

struct U32Field {
  // One session key, where its value goes, and the text that is both logged and returned when it
  // cannot be read. dest has to stay valid until readU32Fields returns.
  const char* key;
  uint32_t* dest;
  const char* errText;
};

// Reads the keys in order; the first that is missing or of another type ends it with its error text
// (logged at error level when log is set). The fields read before stay filled.
Error readU32Fields(const ziv::core::sessions::Session* s, std::initializer_list<U32Field> fields, bool log) {
  for (const auto& f : fields) {
    // A true result is a failure. If vsysID is read and destIndex is missing, the request keeps
    // the first value and srcIndex is not looked at, so callers must not use a request after an
    // error.
    if (GetValFromSession(s, f.key, f.dest)) {
      if (log) logs::Error("%s", f.errText);
      return Error(f.errText);
    }
  }
  return {};
}

// A failed read is ignored, so the timeout record is written even when the name or the address is
// missing; onRecvAuthenCutMsg leaves its record out in that case.
std::string sessionText(const SessionPtr& s, const char* key) {
  std::string v;
  (void)GetValFromSession(s.get(), key, &v);
  return v;
}

// Runs the logout callbacks when it goes out of scope.
struct LogoutCallbacksAtEnd {
  // A reference, not a copy: the session pointer given must outlive the guard.
  const SessionPtr& s;
  ~LogoutCallbacksAtEnd() { authcallback::CallCallBacksOnLogout(s); }
};

}  // namespace

// ---- durations ----

Duration ReplyWait() { return Seconds(20); }
Duration LoginWait() { return Seconds(110); }
Duration ChallengeWait() { return Seconds(300); }

// ---- counter ----

uint32_t GenTransNum() { return Counter().fetch_add(1) + 1; }

// Draws a new start for the counter. On failure the old count is kept rather than reset, since
// going back to 0 could give out numbers that are still in use.
void initNumGen() {
  bool ok = false;
  uint32_t v = DrawRandom(ok);
  if (!ok) {
    logs::Error("[auth] seed trans number failed, the counter goes on");
    return;
  }
  Counter().store(v);
}

// ---- sending and waiting ----

common::rt::Chan<AuthMsgPtr>& SendQueue() {
  // Has no room of its own: a sender waits until authMsgSend takes the message, so a slow link
  // holds requesters back here. Like the other queues it is not destroyed at exit, as resident
  // tasks may still use it.
  static auto* q = new common::rt::Chan<AuthMsgPtr>(0);
  return *q;
}

common::rt::Chan<std::shared_ptr<AdminDownReqMsg>>& LogoutQueue() {
  static auto* q = new common::rt::Chan<std::shared_ptr<AdminDownReqMsg>>(kLogoutRoom);
  return *q;
}

// Fails on a key that is already registered and leaves the queue of the earlier waiter untouched,
// so two requests cannot receive each other's answers under one key.
Error initRecvChannel(uint32_t key) {
  {
    std::lock_guard<std::mutex> lk(Replies().mu);
    // Inserted as null first, so that a queue is allocated only for a new key; the lock is held
    // until the node is in place, and FindNode cannot see the null.
    auto [it, added] = Replies().nodes.try_emplace(key, nullptr);
    if (!added) {
      logs::Error("[auth] channel id already exist: %d", key);
      return Error("channel id already exist");
    }
    it->second = std::make_shared<channelNode>();
  }
  logs::Debug("[auth] channel create, id: %d", key);
  return {};
}

// Takes one answer from the queue registered under key. An answer that came before the call lies
// in the queue and is returned at once. answer is written only on success; the error texts tell a
// bad duration, an unregistered key, a closed queue and a timeout apart.
Error waitMsg(uint32_t key, Duration wait, AuthMsgPtr& answer) {
  if (wait <= Duration::zero()) return Error("invalid timeout");
  auto node = FindNode(key);
  if (!node) return Error("channel not exist");
  auto m = node->ch.RecvFor(wait);
  if (m) {
    answer = *m;
    return {};
  }
  return node->ch.Closed() ? Error("recv channel closed") : Error("wait timeout");
}

// From here on a late answer for this key finds no queue and is dropped by produceMsg with a
// warning. A thread that already got the node may still put a message into it; nobody reads that
// one.
void destroyRecvChannel(uint32_t key) {
  {
    std::lock_guard<std::mutex> lk(Replies().mu);
    Replies().nodes.erase(key);
  }
  logs::Debug("[auth] channel removed, id: %d", key);
}

// Sends msg and, unless wait is zero, blocks for its answer. Zero means hand over and forget: no
// key is registered, so an answer that does come is dropped. A keyKind other than kKeyTransNumber
// selects the transaction id. The wait starts after the hand-over, so the time spent until the
// send task takes the message comes on top.
Error processAuthMsg(const AuthMsgPtr& msg, int keyKind, Duration wait, AuthMsgPtr* answer) {
  if (!msg) return Error("nil message");
  if (wait == Duration::zero()) {
    SendQueue().Send(msg);
    return {};
  }
  uint32_t key = keyKind == kKeyTransNumber ? msg->GetTransNumber() : msg->GetTransId();
  // Registered before the hand-over, so an answer can never overtake it.
  if (Error err = initRecvChannel(key)) return err;
  SendQueue().Send(msg);
  AuthMsgPtr got;
  Error err = waitMsg(key, wait, got);
  // Done on success and failure alike; a key left behind would make the next request with the same
  // key fail in initRecvChannel.
  destroyRecvChannel(key);
  // answer may be null when the caller only needs to know that something came back; on an error it
  // keeps its old value.
  if (!err && answer) *answer = std::move(got);
  return err;
}

// Gives out the function object itself, so that it can be replaced, for example by a test. Nothing
// guards the exchange, so it must not overlap with a call of procAuthMsgByTransId.
ProcAuthMsgFunc& ProcAuthMsgByTransIdHook() {
  static auto* f = new ProcAuthMsgFunc(
      [](const AuthMsgPtr& m, Duration wait, AuthMsgPtr* answer) { return processAuthMsg(m, 0, wait, answer); });
  return *f;
}

Error procAuthMsgByTransId(const AuthMsgPtr& msg, Duration wait, AuthMsgPtr* answer) {
  return ProcAuthMsgByTransIdHook()(msg, wait, answer);
}

// One task takes the messages singly, so they go out in the order in which it receives them, and a
// slow Send delays those behind it.
void authMsgSend(ziv::runm::Heartbeat& hb) {
  serveQueue(SendQueue(), hb, "[auth] fatal send channel closed", [](const AuthMsgPtr& m) {
    logs::Debug("[auth] msg main going to send msg:%s", m->TypeName());
    // A failure is not retried nor reported to the requester, whose wait runs out.
    if (Error err = m->Send()) logs::Error("[auth] sent msg failed, err is:%s", err);
  });
}

// Stands between the logout queue and the send queue, so that the end of a session need not wait
// for the link as long as the logout queue has room.
void sessionDestroyMsgMain(ziv::runm::Heartbeat& hb) {
  serveQueue(LogoutQueue(), hb, "[auth] fatal session destroy send channel closed",
             [](const std::shared_ptr<AdminDownReqMsg>& m) {
               logs::Debug("[auth] session destroy going to send msg: SourceIndex %d, DestIndex %d ", m->SourceIndex,
                           m->DestIndex);
               // Handed to the send task; its answer is not awaited (produceMsg drops it).
               (void)processAuthMsg(m, kKeyTransNumber, Duration::zero());
             });
}

// Later calls do nothing, so each queue gets one task however often this is called.
void StartAuthTasks() {
  static std::once_flag once;
  std::call_once(once, [] {
    ziv::runm::RunResident("service/auth/processreq.authMsgSend", &authMsgSend, nullptr, kResidentTimeout);
    ziv::runm::RunResident("service/auth/processreq.sessionDestroyMsgMain", &sessionDestroyMsgMain, nullptr,
                           kResidentTimeout);
  });
}

// ---- receiving ----

void produceMsg(const AuthMsgPtr& msg) {
  if (!msg) return;
  uint32_t key = msg->GetTransId();
  auto node = FindNode(key);
  if (!node) {
    logs::Warn("[auth] recv channel not exist, transId=%d", key);
    return;
  }
  // Never waits: a full reply queue would hold up every other message of the link.
  if (!node->ch.TrySend(msg)) logs::Error("[auth] without chan receive");
}

// The callback for incoming data on the link. It reads batch after batch until the library reports
// that nothing is left, and dispatches a batch fully before the buffer is reused.
void recvAuthMsg(int32_t fd) {
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kRecvBufLen]);
  if (!buf) {
    logs::Error("[auth] malloc msg buf error");
    return;
  }
  // Everything the library holds is taken now: a message left behind would wait for new bytes.
  for (;;) {
    MESH_MSG_VEC_S vecs[kRecvVecs];
    // Passed in as the room in vecs and possibly changed by the call, so it is set anew for every
    // read.
    uint32_t count = kRecvVecs;
    int rc = MESH_RecvMsg(fd, buf.get(), kRecvBufLen, vecs, &count);
    if (rc < 0) {
      int e = MESH_GetErrorNo();
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (e == EMSGSIZE) {
        logs::Error("[auth] recv AAA msg too long, skipped");
        continue;
      }
    }
    // Reached with 0 and with errors other than the ones above: the link counts as broken and is
    // reconnected. An oversized message does not get here, as the link is still usable after it.
    if (rc <= 0) {
      logs::Error("[auth] mesh connection brocken");
      reconnectLink(fd);
      return;
    }
    // Bounded by all three, so the loop stays inside vecs whatever the library reports: rc 3 with
    // count 32 gives 3, rc 40 gives 32.
    uint32_t n = std::min({count, static_cast<uint32_t>(rc), kRecvVecs});
    for (uint32_t i = 0; i < n; ++i) {
      dispatch(vecs[i]);
      vecs[i].pscMsgBuf = nullptr;
    }
  }
}

void onRecvAuthenCutMsg(Nac_AdminDownReqMsg_struct* rec) {
  if (!rec) return;
  // Deletes the record itself on leaving. What the unpacking attached to it is freed by the call
  // at the end, which has to come before that.
  std::unique_ptr<Nac_AdminDownReqMsg_struct> own(rec);
  const uint32_t src = rec->source_index;
  logs::Info("[auth] receive cut src=%d, dest=%d", src, rec->dest_index);
  // The sessions are released (without a destroy event, so no logout goes back to the AAA service)
  // before the online entry goes and the logout callbacks run: a login of that index that completes
  // meanwhile has made its entry and run its login callbacks by the time its session is marked, or
  // finds it marked and gives them back itself. The operation log tells of the cut once the session
  // is released: a request that comes after the record finds it gone.
  std::vector<SessionPtr> cut;
  // Without a manager the list stays empty, but the online entry is still removed below.
  if (auto mgr = ziv::core::sessions::ProcessSessionManager()) {
    mgr->VisitRelease(
        [src, &cut](const SessionPtr& s) {
          uint32_t dest = 0;
          // The message's source_index is compared with the session's destIndex, not with its
          // srcIndex: a cut with 9 leaves a session with srcIndex 9 and destIndex 4 alone.
          // Sessions without a destIndex are passed over, and several may match.
          if (GetValFromSession(s.get(), "destIndex", &dest) || dest != src) return false;
          // Keeps the session alive after its release, so its values can still be read below; the
          // callbacks run after the visit and not inside it.
          cut.push_back(s);
          return true;
        },
        true);
  }
  userctl::DelOnlineUserByIndex(src);
  for (const auto& s : cut) {
    // The thrown-out browser stops receiving at once, as at a logout: the session's connections are
    // shut and its HTTP/2 streams reset, its downloads too (the ageing pass that ends the released
    // session announces nothing).
    ziv::SessionOnAging(s->SessionID());
    authcallback::CallCallBacksOnLogout(s);
    std::string user, ip;
    if (GetValFromSession(s.get(), "userName", &user)) {
      logs::Debug("get username from session failed");
    } else if (GetValFromSession(s.get(), "remoteIP", &ip)) {
      logs::Debug("get remote IP from session failed");
    } else {
      omsyslog::Print("CUTDOWN", "%s %s", user, ip, omsyslog::SetOptionBySession(s));
    }
  }
  Nac_AdminDownReqMsg_free__unpacked(rec);
}

// ---- sessions ----

void OnSessionDestroy(const SessionPtr& s) {
  if (!s) return;
  int status = 0;
  // Only a logged-in session, status 1, has something to undo; others leave before the guard is
  // set up and run no logout callbacks.
  if (GetValFromSession(s.get(), "loginStatus", &status) || status != 1) return;
  // From here on the logout callbacks run on every way out, also when the request cannot be built,
  // and after the online entry is gone and the records are written.
  LogoutCallbacksAtEnd atEnd{s};
  auto req = std::make_shared<AdminDownReqMsg>();
  if (Error err = buildSessionTimeOutLogoutReq(s, *req)) {
    logs::Error("[auth] build logout req failed=%s", err);
    return;
  }
  userctl::DelOnlineUserByIndex(req->DestIndex);
  LogoutQueue().Send(req);  // waits while the queue is full
  logs::Info("[auth] logout on session destroy, session=%s", ziv::core::utils::Anonymize(s->SessionID()));
  if (s->GetDestroyReason() == ziv::core::sessions::kReasonTimeout) {
    omsyslog::Print("SESSION_TIMEOUT", "%s %s", sessionText(s, "userName"), sessionText(s, "remoteIP"),
                    omsyslog::SetOptionBySession(s));
  }
}

// ---- the mesh link ----

Error initMesh() { return InitMeshAt("127.0.0.1", 22399, "127.0.0.1", 20103); }

// Blocks until the connection stands, trying again every second, so the service being down is not
// returned as an error; the errors come from the setup of epoll or the client. Receiving starts
// only once connected.
Error InitMeshAt(const std::string& clientIp, int32_t clientPort, const std::string& serverIp, int32_t serverPort) {
  if (Error err = common::mesh::InitEpoll()) return err;
  auto c = common::mesh::NewClient();
  if (c->InitClient(clientIp, clientPort)) return Error("init mesh client failed");
  c->ServerIP = serverIp;
  c->ServerPort = serverPort;
  SetAuthMeshClient(c);
  while (c->Connect()) {
    logs::Warn("[auth] connect with nac via mesh failed, reconnecting ...");
    std::this_thread::sleep_for(Seconds(1));
  }
  if (c->AddEpoll(&recvAuthMsg)) {
    // Saved before the field is overwritten with -1, since MESH_Close still needs it.
    int32_t fd = c->SockFd.load();
    c->RemoveFromEpoll();
    {
      // The state changes and the close form one step for whoever takes SendLock: it sees either
      // the open link or one marked as down, not a closed descriptor that looks usable.
      std::lock_guard<std::mutex> lk(c->SendLock);
      c->IsConnected.store(false);
      c->SockFd.store(-1);
      MESH_Close(fd);
    }
    SetAuthMeshClient(nullptr);
    return Error("init mesh add epoll failed");
  }
  return {};
}

// ---- request builders ----

Error buildLogoutReq(Transaction* t, uint32_t downReason, AdminDownReqMsg& req) {
  if (!t || !t->GetSession()) {
    logs::Error("nil session");
    return Error("nil session");
  }
  if (Error err = readU32Fields(t->GetSession().get(),
                                {{"vsysID", &req.VsysID, "get vsys id failed"},
                                 {"destIndex", &req.DestIndex, "get dest index failed"},
                                 {"srcIndex", &req.SourceIndex, "get source index failed"}},
                                true))
    return err;
  req.DownReason = downReason;
  // Drawn last, so a failed build uses up no number.
  req.TransNumber = GenTransNum();
  return {};
}

Error buildSessionTimeOutLogoutReq(const SessionPtr& s, AdminDownReqMsg& req) {
  if (Error err = readU32Fields(s.get(), {{"vsysID", &req.VsysID, "get vsysID from session failed"}}, true)) return err;
  // The same value is sent whatever ended the session; only the operation log in OnSessionDestroy
  // sets the timeout apart.
  req.DownReason = 5;
  if (Error err = readU32Fields(s.get(),
                                {{"srcIndex", &req.SourceIndex, "get source index from session failed"},
                                 {"destIndex", &req.DestIndex, "get dest index form session failed"}},
                                true))
    return err;
  req.TransNumber = GenTransNum();
  return {};
}

// Takes over the transID and transNumber stored in the session instead of drawing new ones, so the
// request continues the exchange begun earlier. It logs nothing itself; buildChallengeRequest logs
// the error.
Error fillReqBySession(const SessionPtr& s, AdminAuthenReqMsg& req) {
  const char* kFail = "type assert failed";
  if (Error err = readU32Fields(s.get(),
                                {{"taskID", &req.TaskID, kFail},
                                 {"transID", &req.TransID, kFail},
                                 {"vrId", &req.VrID, kFail},
                                 {"vsysID", &req.VsysID, kFail},
                                 {"srcIndex", &req.SourceIndex, kFail},
                                 {"destIndex", &req.DestIndex, kFail},
                                 {"userLevel", &req.UserLevel, kFail},
                                 {"taskID", &req.TaskID, kFail},
                                 {"transNumber", &req.TransNumber, kFail}},
                                false))
    return err;
  if (GetValFromSession(s.get(), "userName", &req.UserName)) return Error(kFail);
  return {};
}

// The code typed by the user travels in the Password field. Without an HTTP request the address
// text stays empty and ParseIP gets an empty string.
Error buildChallengeRequest(Transaction* t, AdminAuthenReqMsg& req) {
  if (!t || !t->GetSession()) return Error("nil session");
  std::string code = t->GetForm("verificationcode");
  std::string ip, port, vpn;
  if (t->Input.HttpRequest) ziv::GetClientIp(*t->Input.HttpRequest, ip, port, vpn);
  if (Error err = fillReqBySession(t->GetSession(), req)) {
    // On this way out the code was not moved into req, so it is wiped here.
    common::tolvutils::ClearStringMemory(code);
    logs::Error("fill req failed:%s", err);
    return err;
  }
  req.Password = std::move(code);
  req.IP = ParseIP(ip);
  return {};
}

// Crosses the two indexes, unlike the other builders: a session with srcIndex 3 and destIndex 9
// gives SourceIndex 9 and DestIndex 3. UserInput is left empty and Result 0, so the user's input
// has to be set after this call.
Error buildModifyPwdRequest(const SessionPtr& s, UserInteractAckMsg& req) {
  req.UserInput.clear();
  req.Result = 0;
  return readU32Fields(s.get(),
                       {{"vrId", &req.VrID, "get vrId form session failed"},
                        {"vsysID", &req.VsysID, "get VsysID form session failed"},
                        {"taskID", &req.TaskID, "get TaskID form session failed"},
                        {"destIndex", &req.SourceIndex, "get SourceIndex form session failed"},
                        {"srcIndex", &req.DestIndex, "get DestIndex form session failed"},
                        {"InteractReason", &req.InteractReason, "get InteractReason form session failed"},
                        {"transID", &req.TransID, "get transId form session failed"},
                        {"transNumber", &req.TransNumber, "get transNumber form session failed"}},
                       true);
}

}  // namespace service::auth::processreq
