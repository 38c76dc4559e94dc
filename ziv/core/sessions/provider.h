#pragma once
// The session table behind the manager: every stored session, the lifetimes of the states, the
// session store, and the destroy listeners the ended sessions are announced to.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ziv/core/sessions/db/database.h"
#include "ziv/core/sessions/manager.h"
#include "ziv/core/sessions/session.h"

namespace ziv::core::sessions {

// id -> session, split into shards so that look-ups on different ids rarely meet on one lock.
class SessionTable {
 public:
  SessionTable();
  // A thread keeps the answers of its last few look-ups while the table has not changed since: the
  // requests of a few sessions find them without the shard's lock.
  SessionPtr Load(const std::string& id) const;
  void Store(const std::string& id, SessionPtr s);
  // Removes and returns the entry (nullptr when there was none).
  SessionPtr LoadAndDelete(const std::string& id);
  // Removes the entry only while it still maps to s.
  bool CompareAndDelete(const std::string& id, const SessionPtr& s);
  std::vector<SessionPtr> Snapshot() const;

 private:
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, SessionPtr> m;
  };
  Shard& shardOf(const std::string& id) const { return shards_[std::hash<std::string>{}(id) % kShards]; }
  // Counts the changes, after each change is made (under the shard's lock).
  void changed() { changes_.fetch_add(1, std::memory_order_release); }
  mutable std::array<Shard, kShards> shards_;
  // This table among all tables ever made, and its changes: a thread's kept answer is current while
  // both are the same.
  const uint64_t id_;
  alignas(64) std::atomic<uint64_t> changes_{0};
};

class provider : public std::enable_shared_from_this<provider> {
 public:
  provider(std::shared_ptr<db::Database> store, Clock clock, std::array<int64_t, kStateNum> lifeTimes);

  SessionPtr New(const std::string& sid);
  SessionPtr Renew(const std::string& oldSid, const std::string& newSid);
  // Moves s from oldSid to newSid only while the table holds s under oldSid.
  bool RenewHeld(const std::string& oldSid, const SessionPtr& s, const std::string& newSid);
  // The stored session while it is live (remaining time > 0, state 2 or more, or pinned) and not
  // marked for removal; else nullptr.
  SessionPtr Read(const std::string& sid) const;
  bool Exist(const std::string& sid) const;
  // s is what the table holds under its id (not ended, not replaced).
  bool Holds(const SessionPtr& s) const;
  void UpdateAccessTime(Session& s) const;
  void UpdateState(Session& s, int64_t state) const;
  void SetLifeTime(int64_t state, int64_t seconds);
  int64_t GetLifeTime(int64_t state) const;
  void Destroy(const std::string& sid);
  // Ends s as Destroy does, only while, under its state lock, no request pins it, it is still in the
  // created state and the table holds it. False: nothing changed.
  bool DestroyNotLoggedIn(const SessionPtr& s);
  void DestroyAll();
  void Aging();
  void Visit(const std::function<bool(const SessionPtr&)>& visitor) const;
  void VisitRelease(const std::function<bool(const SessionPtr&)>& visitor, bool noNotify) const;
  int64_t TotalSessionNum() const;

  // Announces an ended session to every destroy listener, in registration order, on the caller's task.
  void fireDestroy(const SessionPtr& s) const;
  // Announces it on a task "DestroySession": a logged-in session on one of its own; a session not logged
  // in (a flood of new visitors ends them as fast as it comes) on the one task that announces those one
  // after another, in the order they ended, while any wait.
  void announce(SessionPtr s);
  void AddListener(SessionDestroyListener* l);
  // Drops every stored session without announcing (the manager's end; breaks the session <-> provider cycle).
  void Clear();

  // Request paths and raw queries that do not refresh the access time (fixed at construction).
  void SetNoRefresh(const std::vector<std::string>& paths, const std::vector<std::string>& queries);
  bool IsNoRefresh(const std::string& path, const std::string& rawQuery) const;

  int64_t Now() const { return clock_(); }
  db::Database& Store() const { return *db_; }

  std::mutex sessionLimit;  // serialises creation by Start

 private:
  SessionTable sessions_;
  std::array<std::atomic<int64_t>, kStateNum> lifeTimes_;
  std::shared_ptr<db::Database> db_;
  Clock clock_;
  std::unordered_set<std::string> noRefreshPaths_, noRefreshQueries_;
  mutable std::mutex listenersMu_;
  std::vector<SessionDestroyListener*> destroyListeners_;

  // Announces the waiting ends of sessions not logged in until none is left.
  void announceWaiting();
  std::mutex waitingMu_;
  std::deque<SessionPtr> waiting_;  // ended, not logged in, not announced yet (oldest first)
  bool announcing_ = false;         // a task announces them
};

}  // namespace ziv::core::sessions
