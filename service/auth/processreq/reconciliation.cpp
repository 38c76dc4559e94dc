/*
 * Keeps the online logins of this worker and those of the AAA service in step, in two independent
 * directions. InitReconciliation starts one task that runs a Reconciler for ever: it takes a copy
 * of the online list, turns the entries into wire records and sends them in batches through its
 * hooks. In the other direction a received list is walked entry by entry, and a login LoginIsLive
 * does not find is logged out with a request whose answer is waited for. LoginIsLive asks the
 * sessions first, then the verdicts noted lately, which cover the time until a session holds the
 * index.
 */
#include "service/auth/processreq/reconciliation.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "common/rt/go.h"
#include "common/tolvutils/ctx_values.h"
#include "common/tolvutils/semaphore.h"
#include "service/auth/processreq/transport.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/manager.h"

namespace service::auth::processreq {

namespace logs = ziv::core::logs;
using common::rt::Seconds;

namespace {

constexpr uint32_t kReconAccessType = 0x200;

// One list of the AAA service at a time.
common::tolvutils::Semaphore& ReconPermit() {
  // Allocated once and never deleted, so no destructor runs at process exit under a task that
  // still holds the permit.
  static auto* s = new common::tolvutils::Semaphore(1);
  return *s;
}

ReconciliationTbl ToTbl(const userctl::AuthCtx& c) {
  ReconciliationTbl t;
  t.VsysId = c.VsysID;
  t.TaskId = c.TaskId;
  t.SourceIndex = c.SourceIndex;
  t.DestIndex = c.DestIndex;
  t.TransId = c.TransID;
  t.AccessType = kReconAccessType;
  return t;
}

// Logs the login of a list entry out at the AAA service unless it is live here.
void checkEntry(const userctl::AuthCtx& c) {
  // DestIndex is the AAA service's index here, because onRecvReconciliationMsg has already turned
  // the entry round to the worker's view.
  if (LoginIsLive(c.DestIndex)) return;
  logs::Info("[auth] auth session not found. srcIndex=%d, destIndex=%d", c.SourceIndex, c.DestIndex);
  auto req = std::make_shared<AdminDownReqMsg>();
  req->VrID = 0;
  req->VsysID = c.VsysID;
  req->TaskID = c.TaskId;
  req->SourceIndex = c.SourceIndex;
  req->DestIndex = c.DestIndex;
  req->DownReason = 1;
  // The wait for the answer goes by the transaction number, so each logout draws a fresh one.
  req->TransNumber = GenTransNum();
  req->TransID = 0;
  AuthMsgPtr answer;
  if (Error err = processAuthMsg(req, kKeyTransNumber, ReplyWait(), &answer)) {
    logs::Warn("Conciliation proc logout failed:%s", err);
    return;
  }
  auto down = std::dynamic_pointer_cast<AdminDownAckMsg>(answer);
  if (!down) {
    logs::Error("Conciliation ret type assert failed.");
    return;
  }
  logs::Debug("Conciliation proc logout result: %d", down->Result);
}

}  // namespace

// ---- sending ----

Reconciler::Reconciler() : Reconciler(Hooks{}) {}

Reconciler::Reconciler(Hooks h) : h_(std::move(h)) {
  // Calling an empty std::function throws, so a hook left empty gets its default here and the
  // other methods call all four unchecked.
  if (!h_.meshUp) h_.meshUp = &IsMeshConnected;
  if (!h_.list) h_.list = &userctl::GetOnlineUsers;
  if (!h_.send) h_.send = &sendReconciliationMsg;
  if (!h_.sleep) h_.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
}

void Reconciler::sendInBatches(const std::vector<userctl::AuthCtx>& list, size_t batch, Duration pause) {
  std::vector<ReconciliationTbl> entries;
  entries.reserve(std::min(batch, list.size()));
  for (size_t i = 0; i < list.size(); ++i) {
    entries.push_back(ToTbl(list[i]));
    logs::Debug("recon src=%d, dest=%d", entries.back().SourceIndex, entries.back().DestIndex);
    // Collects until the batch is full or the list ends: 12 entries with batch 5 go out after i =
    // 4, 9 and 11, as 5, 5 and 2. The pause follows the last batch too.
    if (entries.size() < batch && i + 1 < list.size()) continue;
    h_.send(entries);
    entries.clear();
    if (pause > Duration::zero()) h_.sleep(pause);
  }
}

void Reconciler::FirstSending() {
  if (!h_.meshUp()) {
    logs::Error("mesh not connected, break reconciliation.");
    return;
  }
  // A copy taken under the list's lock: the request tasks change the list meanwhile.
  const auto list = h_.list();
  if (list.empty()) {
    logs::Debug("user list is empty, break reconciliation");
    return;
  }
  sendInBatches(list, kFirstBatch, Seconds(2));
}

// cursor_ is a position in a list fetched anew each cycle, not a mark on a user. With 170 entries
// the cycles send 0-79, 80-159 and 160-169; the fourth finds the cursor at 170 and sends the whole
// list. A cycle with the link down or an empty list leaves the cursor where it was.
void Reconciler::Cycle() {
  logs::Debug("going to send slow reconciliation msg.curNode:%d", cursor_);
  if (!h_.meshUp()) {
    logs::Error("mesh not connected, continue.");
    return;
  }
  const auto list = h_.list();
  if (list.empty()) return;
  if (cursor_ >= list.size()) {
    sendInBatches(list, kSlowBatch, Duration::zero());
    // The whole list included the first window, so the next cycle goes on behind it. With fewer
    // than 80 entries the cursor is past the end again and each cycle sends the whole list.
    cursor_ = kSlowBatch;
    return;
  }
  // The check above guarantees cursor_ < list.size(); without it the unsigned subtraction would
  // wrap.
  const size_t n = std::min(kSlowBatch, list.size() - cursor_);
  std::vector<userctl::AuthCtx> window(list.begin() + static_cast<std::ptrdiff_t>(cursor_),
                                       list.begin() + static_cast<std::ptrdiff_t>(cursor_ + n));
  sendInBatches(window, kSlowBatch, Duration::zero());
  cursor_ += n;
}

void Reconciler::Run() {
  FirstSending();
  for (;;) {
    h_.sleep(Seconds(300));
    Cycle();
  }
}

void sendReconciliationMsg(const std::vector<ReconciliationTbl>& entries) {
  std::vector<Nac_ReconciliationTbl_struct> users(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    users[i] = {e.VsysId, e.TaskId, e.SourceIndex, e.DestIndex, e.TransId, e.AccessType};
  }
  Nac_AdminReconciliationMsg_struct rec{};
  rec.vr_id = 0;
  rec.users_len = static_cast<uint32_t>(users.size());
  // The message only points into users, so the vector must outlive the send call below.
  rec.users = users.data();
  int rc = 0;
  Error err = SendOnMesh([&](int fd) { return Nac_AdminReconciliationMsg__sendmsg(fd, &rec, 1, 0); }, rc);
  if (err || rc < 0) logs::Error("[auth] send reconciliation msg failed");
}

// ---- verdicts received lately ----

DeliveredVerdicts::DeliveredVerdicts(std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : std::function<Clock::time_point()>(&Clock::now)) {}

void DeliveredVerdicts::Note(uint32_t aaaIndex) {
  const auto t = now_();
  std::lock_guard<std::mutex> lk(mu_);
  // Expired entries are dropped on each note, so the map holds no more than the indexes noted
  // within one ReplyWait. Live only reads and applies the same limit itself.
  std::erase_if(seen_, [&](const auto& kv) { return t - kv.second >= ReplyWait(); });
  seen_[aaaIndex] = t;
}

bool DeliveredVerdicts::Live(uint32_t aaaIndex) {
  const auto t = now_();
  std::lock_guard<std::mutex> lk(mu_);
  auto it = seen_.find(aaaIndex);
  return it != seen_.end() && t - it->second < ReplyWait();
}

DeliveredVerdicts& ProcessDeliveredVerdicts() {
  static auto* d = new DeliveredVerdicts;
  return *d;
}

void NoteDeliveredVerdict(const AdminAuthenAckMsg& ack) {
  // SourceIndex in a verdict is the AAA service's own index, the value writeAuthResData later
  // stores in the session as "destIndex".
  if (ack.Result == 0 || ack.Result == 2) ProcessDeliveredVerdicts().Note(ack.SourceIndex);
}

bool LoginIsLive(uint32_t aaaIndex) {
  bool found = false;
  if (auto mgr = ziv::core::sessions::ProcessSessionManager()) {
    mgr->Visit([&](const ziv::core::sessions::SessionPtr& s) {
      uint32_t dest = 0;
      // A session without a readable "destIndex" counts as no match. Returning false ends the
      // visit at the first hit, so a later session cannot overwrite found.
      found = !common::tolvutils::GetValFromSession(s.get(), "destIndex", &dest) && dest == aaaIndex;
      return !found;
    });
  }
  return found || ProcessDeliveredVerdicts().Live(aaaIndex);
}

// ---- receiving ----

void onRecvReconciliationMsg(Nac_AdminReconciliationMsg_struct* rec) {
  if (!rec) return;
  std::unique_ptr<Nac_AdminReconciliationMsg_struct> own(rec);
  auto& permit = ReconPermit();
  if (!permit.Acquire()) {
    logs::Error("recv recon msg, but discard");
    Nac_AdminReconciliationMsg_free__unpacked(rec);
    return;
  }
  for (uint32_t i = 0; i < rec->users_len && rec->users; ++i) {
    const Nac_ReconciliationTbl_struct& e = rec->users[i];
    userctl::AuthCtx c;
    c.VsysID = e.vsys_id;
    c.TaskId = e.task_id;
    // The AAA service's source is the worker's destination.
    c.SourceIndex = e.dest_index;
    c.DestIndex = e.source_index;
    c.TransID = e.trans_id;
    logs::Debug("tolv recv reconciliation sourceIndex %d, destIndex %d", c.SourceIndex, c.DestIndex);
    if (!IsMeshConnected()) {
      // Nothing more can be sent: the rest is dropped rather than waited out entry by entry.
      logs::Error("[auth] mesh not connected, reconciliation list dropped from entry %d of %d", i, rec->users_len);
      break;
    }
    checkEntry(c);
  }
  // The end of the loop and the break both come through here. A return from inside the loop would
  // keep the only permit.
  permit.Release();
  Nac_AdminReconciliationMsg_free__unpacked(rec);
}

void InitReconciliation() {
  static std::once_flag once;
  // Later calls do nothing, also when the task could not be started the first time.
  std::call_once(once, [] {
    (void)ReconPermit();
    if (!common::rt::Go("AAAReconciliation", [] { Reconciler().Run(); })) {
      logs::Error("[auth] start task AAAReconciliation failed");
    }
  });
}

}  // namespace service::auth::processreq
