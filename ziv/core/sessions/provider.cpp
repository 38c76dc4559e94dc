#include "ziv/core/sessions/provider.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "common/rt/go.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/utils/utils.h"

namespace ziv::core::sessions {

// ---- SessionTable ----

namespace {
uint64_t NextTableId() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

SessionTable::SessionTable() : id_(NextTableId()) {}

SessionPtr SessionTable::Load(const std::string& id) const {
  // This thread's last look-ups, a few sessions' worth: a thread serving the connections of several
  // sessions by turns finds each without the shard's lock. Sessions are kept weakly: an ended one is
  // not kept alive.
  struct Kept {
    uint64_t table = 0, changes = 0;
    std::string id;
    std::weak_ptr<Session> s;
  };
  struct Cache {
    std::array<Kept, 8> kept;
    size_t next = 0;
  };
  thread_local Cache cache;
  // Read before the look-up: a change after it makes the kept answer stale, one before it is seen.
  const uint64_t changes = changes_.load(std::memory_order_acquire);
  Kept* same = nullptr;
  for (Kept& k : cache.kept) {
    if (k.table != id_ || k.id != id) continue;
    if (k.changes == changes) return k.s.lock();
    same = &k;
    break;
  }
  SessionPtr s;
  {
    auto& sh = shardOf(id);
    std::shared_lock lk(sh.mu);
    if (auto it = sh.m.find(id); it != sh.m.end()) s = it->second;
  }
  // A stale answer for the same id is replaced, else the places are taken in turn.
  Kept& k = same ? *same : cache.kept[cache.next++ % cache.kept.size()];
  k.table = id_;
  k.changes = changes;
  if (!same) k.id = id;
  k.s = s;
  return s;
}

void SessionTable::Store(const std::string& id, SessionPtr s) {
  auto& sh = shardOf(id);
  std::unique_lock lk(sh.mu);
  sh.m[id] = std::move(s);
  changed();
}

SessionPtr SessionTable::LoadAndDelete(const std::string& id) {
  auto& sh = shardOf(id);
  std::unique_lock lk(sh.mu);
  auto it = sh.m.find(id);
  if (it == sh.m.end()) return nullptr;
  SessionPtr s = std::move(it->second);
  sh.m.erase(it);
  changed();
  return s;
}

bool SessionTable::CompareAndDelete(const std::string& id, const SessionPtr& s) {
  auto& sh = shardOf(id);
  std::unique_lock lk(sh.mu);
  auto it = sh.m.find(id);
  if (it == sh.m.end() || it->second != s) return false;
  sh.m.erase(it);
  changed();
  return true;
}

std::vector<SessionPtr> SessionTable::Snapshot() const {
  std::vector<SessionPtr> r;
  for (auto& sh : shards_) {
    std::shared_lock lk(sh.mu);
    for (const auto& [id, s] : sh.m) r.push_back(s);
  }
  return r;
}

// ---- provider ----

provider::provider(std::shared_ptr<db::Database> store, Clock clock, std::array<int64_t, kStateNum> lifeTimes)
    : db_(std::move(store)), clock_(std::move(clock)) {
  for (size_t i = 0; i < kStateNum; ++i) lifeTimes_[i].store(lifeTimes[i]);
}

SessionPtr provider::New(const std::string& sid) {
  auto s = std::make_shared<Session>(shared_from_this(), sid, Now(), GetLifeTime(kStateCreated));
  db_->Acquire(sid);
  sessions_.Store(sid, s);
  return s;
}

SessionPtr provider::Renew(const std::string& oldSid, const std::string& newSid) {
  SessionPtr s = sessions_.LoadAndDelete(oldSid);
  if (!s) return New(newSid);
  s->setSid(newSid);
  s->timeAccessed_.store(Now());
  db_->Renew(oldSid, newSid);
  sessions_.Store(newSid, s);
  return s;
}

bool provider::RenewHeld(const std::string& oldSid, const SessionPtr& s, const std::string& newSid) {
  if (!s || s->MarkedForRemoval() || !sessions_.CompareAndDelete(oldSid, s)) return false;
  s->setSid(newSid);
  s->timeAccessed_.store(Now());
  db_->Renew(oldSid, newSid);
  sessions_.Store(newSid, s);
  return true;
}

namespace {
// Live: not run out (or in state 2 and above, or held by a waiting request), and not marked for removal.
bool IsLive(const Session& s) {
  if (s.MarkedForRemoval()) return false;
  return s.GetRemainTime() > 0 || s.GetState() >= kStatePending || s.Pinned();
}
}  // namespace

SessionPtr provider::Read(const std::string& sid) const {
  SessionPtr s = sessions_.Load(sid);
  // Returned as it is, not copied: the count it holds is shared by every thread serving the session.
  if (s && !IsLive(*s)) s.reset();
  return s;
}

bool provider::Exist(const std::string& sid) const { return sessions_.Load(sid) != nullptr; }

bool provider::Holds(const SessionPtr& s) const { return s && sessions_.Load(s->SessionID()) == s; }

namespace {
// Session ends are announced on a task of their own; when none can be started they are announced on
// the calling task, never dropped.
void GoAnnounce(std::function<void()> fn) {
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  if (common::rt::Go("DestroySession", [shared] { (*shared)(); })) return;
  logs::Error("[session] cannot start a task, announcing the session end in place");
  (*shared)();
}
}  // namespace

void provider::UpdateAccessTime(Session& s) const {
  // Whole seconds: most requests find the time already there, and leave the session's line unwritten
  // for the other threads serving it.
  const int64_t now = Now();
  if (s.timeAccessed_.load(std::memory_order_relaxed) != now) s.timeAccessed_.store(now);
}

void provider::UpdateState(Session& s, int64_t state) const {
  std::lock_guard lk(s.stateMu_);
  if (s.state_.load() == state) return;
  s.timeAccessed_.store(Now());
  s.state_.store(state);
  s.setLifeTimeUnlessMarked(GetLifeTime(state));
}

void provider::SetLifeTime(int64_t state, int64_t seconds) {
  if (state < 0 || state >= kStateNum) return;
  lifeTimes_[state].store(seconds);
}

int64_t provider::GetLifeTime(int64_t state) const {
  if (state < 0 || state >= kStateNum) return 0;
  return lifeTimes_[state].load();
}

namespace {
// A destroyed session is announced when live; so is one marked for removal, as its ageing pass would
// have announced it (unless the mark was a silent one).
bool AnnouncedWhenDestroyed(const Session& s) { return s.MarkedForRemoval() ? !s.UnNotify() : IsLive(s); }
}  // namespace

void provider::announce(SessionPtr s) {
  auto self = shared_from_this();
  if (s->GetState() != kStateCreated) {
    GoAnnounce([self, s = std::move(s)] { self->fireDestroy(s); });
    return;
  }
  {
    std::lock_guard lk(waitingMu_);
    waiting_.push_back(std::move(s));
    if (announcing_) return;
    announcing_ = true;
  }
  GoAnnounce([self] { self->announceWaiting(); });
}

void provider::announceWaiting() {
  // A listener that throws ends the task (the spawner reports it); the ends still waiting get another.
  struct Rest {
    provider& p;
    bool done = false;
    ~Rest() {
      if (done) return;
      {
        std::lock_guard lk(p.waitingMu_);
        if (p.waiting_.empty()) {
          p.announcing_ = false;
          return;
        }
      }
      bool started = false;
      try {
        started = common::rt::Go("DestroySession", [self = p.shared_from_this()] { self->announceWaiting(); });
      } catch (...) {
      }
      if (started) return;
      std::lock_guard lk(p.waitingMu_);
      p.announcing_ = false;  // the next end starts one
    }
  } rest{*this};
  for (;;) {
    SessionPtr s;
    {
      std::lock_guard lk(waitingMu_);
      if (waiting_.empty()) {
        announcing_ = false;
        rest.done = true;
        return;
      }
      s = std::move(waiting_.front());
      waiting_.pop_front();
    }
    fireDestroy(s);
  }
}

void provider::Destroy(const std::string& sid) {
  SessionPtr stored = sessions_.Load(sid);
  const bool announced = stored && AnnouncedWhenDestroyed(*stored);
  SessionPtr removed = sessions_.LoadAndDelete(sid);
  db_->Release(sid);
  // Announce only what this call removed: a concurrent Destroy of the same id must not announce the
  // session twice.
  if (announced && stored == removed) announce(std::move(removed));
}

bool provider::DestroyNotLoggedIn(const SessionPtr& s) {
  std::string sid;
  bool announced = false;
  {
    // The pin first: a login sets the state while it pins the session, and lets go after.
    std::lock_guard lk(s->stateMu_);
    if (s->Pinned() || s->GetState() != kStateCreated) return false;
    sid = s->SessionID();
    announced = AnnouncedWhenDestroyed(*s);
    if (!sessions_.CompareAndDelete(sid, s)) return false;
  }
  db_->Release(sid);
  if (announced) announce(s);
  return true;
}

void provider::DestroyAll() {
  std::vector<SessionPtr> ended;
  for (auto& s : sessions_.Snapshot()) {
    const std::string sid = s->SessionID();
    if (!sessions_.CompareAndDelete(sid, s)) continue;
    db_->Release(sid);
    if (!s->UnNotify()) ended.push_back(std::move(s));
  }
  if (ended.empty()) return;
  auto self = shared_from_this();
  GoAnnounce([self, ended = std::move(ended)] {
    for (const auto& s : ended) self->fireDestroy(s);
  });
}

void provider::Aging() {
  const int64_t now = Now();
  std::vector<SessionPtr> ended;
  for (auto& s : sessions_.Snapshot()) {
    if (s->Pinned() && !s->MarkedForRemoval()) continue;
    const int64_t l = std::min(GetLifeTime(s->GetState()), s->GetLifeTime());
    if (now - s->TimeAccessed() < l) continue;
    const std::string sid = s->SessionID();
    if (!sessions_.CompareAndDelete(sid, s)) continue;  // renewed or destroyed meanwhile
    db_->Release(sid);
    ended.push_back(std::move(s));
  }
  if (ended.empty()) return;
  auto self = shared_from_this();
  GoAnnounce([self, ended = std::move(ended)] {
    for (const auto& s : ended) {
      if (s->UnNotify()) continue;
      s->SetDestroyReason(kReasonTimeout);
      self->fireDestroy(s);
    }
  });
}

void provider::Visit(const std::function<bool(const SessionPtr&)>& visitor) const {
  if (!visitor) return;
  for (const auto& s : sessions_.Snapshot())
    if (!visitor(s)) return;
}

void provider::VisitRelease(const std::function<bool(const SessionPtr&)>& visitor, bool noNotify) const {
  if (!visitor) return;
  for (const auto& s : sessions_.Snapshot()) {
    if (!visitor(s)) continue;
    s->unNotify_.store(noNotify);
    s->SetLifeTime(0);
  }
}

int64_t provider::TotalSessionNum() const { return db_->Size(); }

void provider::fireDestroy(const SessionPtr& s) const {
  logs::Debug("[session]begin to destroy session=%s", utils::Anonymize(s->SessionID()));
  std::vector<SessionDestroyListener*> ls;
  {
    std::lock_guard lk(listenersMu_);
    ls = destroyListeners_;
  }
  for (auto* l : ls) l->HandleSessionDestroyEvent(s);
}

void provider::AddListener(SessionDestroyListener* l) {
  if (!l) return;
  std::lock_guard lk(listenersMu_);
  if (std::find(destroyListeners_.begin(), destroyListeners_.end(), l) != destroyListeners_.end()) return;
  destroyListeners_.push_back(l);
}

void provider::SetNoRefresh(const std::vector<std::string>& paths, const std::vector<std::string>& queries) {
  noRefreshPaths_.insert(paths.begin(), paths.end());
  noRefreshQueries_.insert(queries.begin(), queries.end());
}

bool provider::IsNoRefresh(const std::string& path, const std::string& rawQuery) const {
  // Mostly none are configured: no hash of the path then.
  return (!noRefreshPaths_.empty() && noRefreshPaths_.count(path) > 0) ||
         (!noRefreshQueries_.empty() && noRefreshQueries_.count(rawQuery) > 0);
}

void provider::Clear() {
  for (auto& s : sessions_.Snapshot()) {
    const std::string sid = s->SessionID();
    if (sessions_.CompareAndDelete(sid, s)) db_->Release(sid);
  }
}

}  // namespace ziv::core::sessions
