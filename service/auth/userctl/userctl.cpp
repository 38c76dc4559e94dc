/*
 * Keeps the list of online administrators and decides whether one more may log in. A login
 * reserves a place, which counts against the limit until AddOnlineUserCtl turns it into an entry
 * or its destructor gives it back. When the limit seems reached, entries without a matching live
 * session are dropped and the count is repeated. One mutex guards the entries, the place count and
 * the time of the last clean-up; the configuration pointer is atomic and must be set before a
 * login can pass. The free functions at the end forward to one process-wide list.
 */
#include "service/auth/userctl/userctl.h"

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "common/rt/duration.h"
#include "common/rt/json_writer.h"
#include "common/tolvutils/platform.h"
#include "common/vars/vars.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/manager.h"

namespace service::auth::userctl {

namespace logs = ziv::core::logs;
using ziv::core::sessions::SessionPtr;

namespace {

// Widening comes before the shift, since shifting a 32-bit value by 32 is undefined. Source 1 and
// destination 101 give 4294967296 + 101 = 4294967397, so different pairs never share a key.
uint64_t Key(uint32_t src, uint32_t dest) { return (static_cast<uint64_t>(src) << 32) + dest; }

void VisitProcessSessions(const std::function<bool(const SessionPtr&)>& fn) {
  // Without a manager fn is never called, which reconcile takes as no live sessions and so drops
  // every entry.
  if (auto m = ziv::core::sessions::ProcessSessionManager()) m->Visit(fn);
}

}  // namespace

int64_t LocalReconcilePeriod() {
  return std::chrono::duration_cast<std::chrono::seconds>(common::rt::Seconds(30)).count();
}

OnlineList::OnlineList() : OnlineList(Options{}) {}

OnlineList::OnlineList(Options o)
    : clock_(o.clock ? std::move(o.clock) : std::function<int64_t()>(&common::vars::GetTimeStamp)),
      visit_(o.visit ? std::move(o.visit) : SessionVisitor(&VisitProcessSessions)),
      localTime_(o.localTime ? std::move(o.localTime) : std::function<std::string(int64_t)>(&common::tolvutils::UTC2LocalTime)) {}

void OnlineList::SetConfig(const config::AuthServiceConfig* cfg) { cfg_.store(cfg); }

// Locks the list, so the last reference must not be dropped by a thread already holding that lock,
// and the list must outlive its places.
OnlinePlace::~OnlinePlace() {
  std::lock_guard<std::mutex> lk(owner_->mu_);
  if (!taken_) --owner_->reserved_;
}

void OnlineList::AddOnlineUserCtl(AuthCtx ctx, const OnlinePlacePtr& place) {
  std::lock_guard<std::mutex> lk(mu_);
  list_.push_back(std::move(ctx));
  // A place of another list, or one already used, leaves the count alone. Otherwise the entry and
  // the decrement happen under one lock: one entry plus one place becomes two entries and no
  // place, and the sum never dips in between.
  if (place && place->owner_ == this && !place->taken_) {
    place->taken_ = true;
    --reserved_;
  }
}

// Callers hold the lock and have checked that cfg_ is set, as it is dereferenced here. With a
// limit of 3 and three entries, 3 >= 4 fails and reconcile runs; if it drops one, 3 >= 3 holds and
// the login may go on.
bool OnlineList::limitReached() {
  const uint64_t max = cfg_.load()->LoadTotalMaxOnlineNum();
  if (max == 0) return false;
  // One more login, counted without wrapping; a place kept for a login in progress counts as its entry.
  if (max >= list_.size() + reserved_ + 1) return false;
  reconcile();
  if (max >= list_.size() + reserved_ + 1) return false;
  logs::Info("expired total online max num.");
  return true;
}

bool OnlineList::IsUserNumExpireLimit() {
  if (!cfg_.load()) {
    logs::Warn("cfg not init");
    return true;
  }
  std::lock_guard<std::mutex> lk(mu_);
  return limitReached();
}

OnlinePlacePtr OnlineList::ReserveOnlinePlace() {
  if (!cfg_.load()) {
    logs::Warn("cfg not init");
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (limitReached()) return nullptr;
  // Counted under the same lock as the check, so two logins cannot both take the last place.
  ++reserved_;
  return std::make_shared<OnlinePlace>(this);
}

void OnlineList::reconcile() {
  const int64_t now = clock_();
  // An empty lastReconcile_ lets the first run through even at uptime 5, where a start value of 0
  // would hold it back.
  if (lastReconcile_ && now - *lastReconcile_ < LocalReconcilePeriod()) return;
  logs::Info("[auth]begin to exec reconciliation");
  std::unordered_set<uint64_t> stale;
  // Starts with all entries as stale; each live session then strikes out its pair, and what
  // remains has no session.
  for (const auto& e : list_) stale.insert(Key(e.SourceIndex, e.DestIndex));
  // The visitor runs with the list lock held, so it must not call back into this list.
  visit_([&](const SessionPtr& s) {
    uint32_t src = 0, dest = 0;
    auto a = s->Get("srcIndex");
    auto b = s->Get("destIndex");
    // The reads return an error for a value of another kind, so a session with missing or wrongly
    // typed indexes keeps no entry alive.
    if (a && b && !a->ReadUint32(src) && !b->ReadUint32(dest)) stale.erase(Key(src, dest));
    return true;
  });
  std::erase_if(list_, [&](const AuthCtx& e) { return stale.contains(Key(e.SourceIndex, e.DestIndex)); });
  lastReconcile_ = now;
}

void OnlineList::DelOnlineUserByIndex(uint32_t destIndex) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->DestIndex == destIndex) {
      list_.erase(it);
      return;
    }
  }
}

std::vector<UserDetailInfo> OnlineList::GetUserDetailInfo() {
  std::vector<UserDetailInfo> rows;
  // Works on a copy, so the logging and time conversion below run without the list lock.
  for (const auto& e : GetOnlineUsers()) {
    logs::Debug("online user src=%d, dest=%d", e.SourceIndex, e.DestIndex);
    rows.push_back({e.UserName, e.Level, e.UserIP, localTime_(e.LoginTime)});
  }
  return rows;
}

std::vector<UserBriefInfo> OnlineList::GetUserBriefInfo() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<UserBriefInfo> rows;
  std::unordered_map<std::string, size_t> at;
  for (const auto& e : list_) {
    // Maps a name to its row number, taken before the row is added. For audit, admin, admin the
    // rows are 0 and 1, with counts 1 and 2 and a total of 3.
    auto [it, fresh] = at.try_emplace(e.UserName, rows.size());
    if (fresh) rows.push_back({e.UserName, 0, 0});
    ++rows[it->second].OnlineNum;
  }
  for (auto& r : rows) r.TotalOnline = static_cast<int64_t>(list_.size());
  return rows;
}

std::vector<AuthCtx> OnlineList::GetOnlineUsers() const {
  std::lock_guard<std::mutex> lk(mu_);
  return list_;
}

size_t OnlineList::Len() const {
  std::lock_guard<std::mutex> lk(mu_);
  return list_.size();
}

size_t OnlineList::Reserved() const {
  std::lock_guard<std::mutex> lk(mu_);
  return reserved_;
}

std::string UserDetailInfosJson(const std::vector<UserDetailInfo>& rows) {
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginArray();
  for (const auto& r : rows) {
    w.BeginObject().Key("UserName").String(r.UserName).Key("Level").Int(r.Level).Key("UserIP").String(r.UserIP);
    w.Key("LoginTime").String(r.LoginTime).EndObject();
  }
  w.EndArray();
  return out;
}

std::string UserBriefInfosJson(const std::vector<UserBriefInfo>& rows) {
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginArray();
  for (const auto& r : rows) {
    w.BeginObject().Key("UserName").String(r.UserName).Key("OnlineNum").Int(r.OnlineNum);
    w.Key("TotalOnline").Int(r.TotalOnline).EndObject();
  }
  w.EndArray();
  return out;
}

// ---- the process-wide list ----

OnlineList& ProcessOnlineList() {
  // Never deleted, so no destructor runs at exit while a thread or a remaining place still uses
  // the list.
  static auto* l = new OnlineList;  // lives as long as the process
  return *l;
}
void InitUserCtl(const config::AuthServiceConfig* cfg) { ProcessOnlineList().SetConfig(cfg); }
void AddOnlineUserCtl(AuthCtx ctx, const OnlinePlacePtr& place) {
  ProcessOnlineList().AddOnlineUserCtl(std::move(ctx), place);
}
bool IsUserNumExpireLimit() { return ProcessOnlineList().IsUserNumExpireLimit(); }
OnlinePlacePtr ReserveOnlinePlace() { return ProcessOnlineList().ReserveOnlinePlace(); }
void DelOnlineUserByIndex(uint32_t destIndex) { ProcessOnlineList().DelOnlineUserByIndex(destIndex); }
std::vector<UserDetailInfo> GetUserDetailInfo() { return ProcessOnlineList().GetUserDetailInfo(); }
std::vector<UserBriefInfo> GetUserBriefInfo() { return ProcessOnlineList().GetUserBriefInfo(); }
std::vector<AuthCtx> GetOnlineUsers() { return ProcessOnlineList().GetOnlineUsers(); }
size_t OnlineUserNum() { return ProcessOnlineList().Len(); }

}  // namespace service::auth::userctl
