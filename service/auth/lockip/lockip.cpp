/*
 * Counts failed logins per address and turns too many of them into a timed lock. A failure is
 * stored as the time it expires, in a sorted list per address; when enough unexpired ones remain,
 * the address gets a record in the lock table and its list is dropped. Apart from eviction, a lock
 * ends through unlockIp, which removes it only if the record examined is still the stored one. A
 * CronJob started by EnableLockIp calls CleanData periodically, and the free functions at the end
 * forward to one process-wide instance.
 */
#include "service/auth/lockip/lockip.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "common/omsyslog/omsyslog.h"
#include "common/rt/chan.h"
#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "common/rt/json_writer.h"
#include "common/rt/waitgroup.h"
#include "common/tolvutils/platform.h"
#include "common/vars/vars.h"
#include "ziv/core/logs/logs.h"

namespace service::auth::lockip {

namespace logs = ziv::core::logs;

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// A sum overflows only when both operands have the same sign, so the sign of b alone tells which
// limit to return.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? kNever : std::numeric_limits<int64_t>::min();
}

int64_t Minutes(int64_t m) {
  int64_t r;
  if (!__builtin_mul_overflow(m, int64_t{60}, &r)) return r;
  return m > 0 ? kNever : std::numeric_limits<int64_t>::min();
}

// Whole minutes, rounded up, of a positive number of seconds.
int64_t CeilMinutes(int64_t seconds) { return seconds / 60 + (seconds % 60 != 0 ? 1 : 0); }

// Never changed once stored: a new lock of the address stores a new record, so comparing pointers
// tells an old lock from a fresh one.
struct lockedIp {
  std::string ip;
  int64_t lockTime = 0;
  int64_t unlockTime = 0;
  std::string lockTimeStr;
};
using LockedPtr = std::shared_ptr<const lockedIp>;

// The expiry times of an address's recent failures, ascending. `first` mirrors the earliest time
// (kNever when empty) for the eviction walk, which takes no list lock; `dead` marks a list that was
// taken out of the table, so a failure is never added to a list nobody will count.
struct loginFailList {
  std::mutex mutex;
  std::vector<int64_t> list;
  std::atomic<int64_t> first{kNever};
  std::atomic<bool> dead{false};

  // A shorter window can make a newer failure expire earlier: one at 1000 with 15 minutes expires
  // at 1900, one at 1010 with 1 minute at 1070, so the place is searched instead of appending.
  void addFailExpireTime(int64_t t) { list.insert(std::upper_bound(list.begin(), list.end(), t), t); }
  // upper_bound also takes times equal to now, so a failure expiring at 1900 no longer counts at
  // 1900.
  void removeOldExpireTime(int64_t now) { list.erase(list.begin(), std::upper_bound(list.begin(), list.end(), now)); }
  void publishFirst() { first.store(list.empty() ? kNever : list.front()); }
};
using FailPtr = std::shared_ptr<loginFailList>;

}  // namespace

// ---- the clean-up job ----

struct CronJob::Impl {
  common::rt::Chan<int> stop{0};
  bool running = false;
  mutable std::mutex mutex;
  std::chrono::nanoseconds interval;
  std::function<void()> task;
  common::rt::WaitGroup live;  // the running task, awaited by the destructor

  void Run() {
    logs::Debug("cron job is started");
    auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
      if (stop.RecvUntil(next)) {
        logs::Info("cron job is stopped");
        break;
      }
      // Reached without a signal, so either the tick is due or the channel was closed; a closed
      // channel must end the loop rather than run the task.
      if (stop.Closed()) {
        logs::Warn("chan was closed");
        break;
      }
      task();
      // A tick missed while the pass ran is dropped, as a ticker does.
      next = std::max(next + interval, std::chrono::steady_clock::now());
    }
    live.Done();
  }
};

CronJob::CronJob(std::chrono::nanoseconds interval, std::function<void()> task) : impl_(std::make_unique<Impl>()) {
  impl_->interval = interval;
  impl_->task = std::move(task);
}

CronJob::~CronJob() {
  Stop();
  // Run touches the job until its last Done, so the Impl must not be freed before this returns.
  impl_->live.Wait();
}

void CronJob::Start() {
  std::lock_guard<std::mutex> lk(impl_->mutex);
  if (impl_->running) return;
  impl_->running = true;
  // Counted before the task exists, so a destructor running right after Start already waits for
  // it. A failed start takes the count back below.
  impl_->live.Add();
  Impl* job = impl_.get();
  if (!common::rt::Go("LockIpCronJob", [job] { job->Run(); })) {
    logs::Error("[lockip]failure to start the clean-up task");
    impl_->live.Done();
    impl_->running = false;
  }
}

void CronJob::Stop() {
  std::lock_guard<std::mutex> lk(impl_->mutex);
  if (!impl_->running) return;
  // Sent with the mutex held, so a Start made meanwhile waits and the signal can't be taken by a
  // newer task. The task itself must not call Stop: it would wait for its own loop to receive.
  impl_->stop.Send(1);
  impl_->running = false;
}

bool CronJob::Running() const {
  std::lock_guard<std::mutex> lk(impl_->mutex);
  return impl_->running;
}

// ---- the tables ----

struct LockIpTables::Impl {
  std::function<int64_t()> clock;
  std::function<std::string()> localTime;
  std::function<void(const std::string&)> unlockRecord;

  std::atomic<bool> enable{true};
  std::atomic<int64_t> retryInterval{kDefaultRetryInterval};
  std::atomic<int64_t> retryTime{kDefaultRetryTime};
  std::atomic<int64_t> blockTime{kDefaultBlockTime};

  mutable std::mutex lockedMutex;  // lockedIpMap
  std::unordered_map<std::string, LockedPtr> lockedIpMap;
  // loginFailMutex guards the map itself (look-up-or-create, eviction, deletion). Lock order: a
  // list's mutex before loginFailMutex or lockedMutex, never the other way.
  mutable std::mutex loginFailMutex;
  std::unordered_map<std::string, FailPtr> LoginFailMap;

  std::unique_ptr<CronJob> job;

  // Ends the lock when the stored record is still rec; one record per ended lock.
  bool unlockIp(const std::string& ip, const LockedPtr& rec) {
    {
      std::lock_guard<std::mutex> lk(lockedMutex);
      auto it = lockedIpMap.find(ip);
      if (it == lockedIpMap.end() || it->second != rec) return false;
      lockedIpMap.erase(it);
    }
    unlockRecord(ip);
    return true;
  }

  // Stores a lock of the address; a new address first evicts the lock made longest ago when the table
  // is full, in the same step, so the table never passes its capacity.
  void lockIp(const std::string& ip) {
    const int64_t now = clock();
    const int64_t block = blockTime.load();
    auto rec = std::make_shared<const lockedIp>(lockedIp{ip, now, SatAdd(now, Minutes(block)), localTime()});
    logs::Debug("[lockip]removeOldLockedIpEntry begins");
    LockedPtr evicted;
    {
      std::lock_guard<std::mutex> lk(lockedMutex);
      // Locking an address that is already held adds no entry, so nothing is evicted; its record
      // is replaced below and no unlock is recorded.
      if (!lockedIpMap.contains(ip) && lockedIpMap.size() >= kMaxEntries) {
        auto oldest = lockedIpMap.end();
        for (auto it = lockedIpMap.begin(); it != lockedIpMap.end(); ++it) {
          if (oldest == lockedIpMap.end() || it->second->lockTime < oldest->second->lockTime) oldest = it;
        }
        evicted = oldest->second;
        lockedIpMap.erase(oldest);
      }
      lockedIpMap[ip] = rec;
    }
    if (evicted) unlockRecord(evicted->ip);
    logs::Info("[lockip]lock ip for %d minutes", block);
  }

  // The address's failure list, created when absent; a full table first evicts an empty list, else
  // the list whose earliest expiry is smallest.
  FailPtr getLoginFailList(const std::string& ip) {
    std::lock_guard<std::mutex> lk(loginFailMutex);
    auto it = LoginFailMap.find(ip);
    if (it != LoginFailMap.end()) return it->second;
    if (LoginFailMap.size() >= kMaxEntries) {
      auto victim = LoginFailMap.end();
      int64_t best = 0;
      for (auto e = LoginFailMap.begin(); e != LoginFailMap.end(); ++e) {
        // Lists are read through this atomic because taking their mutexes here would reverse the
        // lock order.
        const int64_t f = e->second->first.load();
        if (f == kNever) {  // empty: nothing of it is worth keeping
          victim = e;
          break;
        }
        if (victim == LoginFailMap.end() || f < best) {
          victim = e;
          best = f;
        }
      }
      victim->second->dead = true;
      LoginFailMap.erase(victim);
    }
    auto l = std::make_shared<loginFailList>();
    LoginFailMap.emplace(ip, l);
    return l;
  }

  // Takes the list out of the table when it is still the stored one (its mutex held by the caller).
  void deleteList(const std::string& ip, const FailPtr& l) {
    // dead is set while the caller holds the list's mutex, and the entry is gone before that mutex
    // is released. A ProcessLockIp waiting on it therefore sees dead and finds no old entry when
    // it looks up again.
    l->dead = true;
    std::lock_guard<std::mutex> lk(loginFailMutex);
    auto it = LoginFailMap.find(ip);
    if (it != LoginFailMap.end() && it->second == l) LoginFailMap.erase(it);
  }

  // Copies pointers out so that callers can run unlockIp for each entry; it locks lockedMutex
  // itself, which would deadlock inside a walk under the same mutex.
  std::vector<std::pair<std::string, LockedPtr>> lockedSnapshot() const {
    std::lock_guard<std::mutex> lk(lockedMutex);
    return {lockedIpMap.begin(), lockedIpMap.end()};
  }
  std::vector<std::pair<std::string, FailPtr>> failSnapshot() const {
    std::lock_guard<std::mutex> lk(loginFailMutex);
    return {LoginFailMap.begin(), LoginFailMap.end()};
  }
};

LockIpTables::LockIpTables() : LockIpTables(Options{}) {}

LockIpTables::LockIpTables(Options o) : impl_(std::make_unique<Impl>()) {
  impl_->clock = o.clock ? std::move(o.clock) : std::function<int64_t()>(&common::vars::GetTimeStamp);
  impl_->localTime = o.localTime ? std::move(o.localTime) : std::function<std::string()>(&common::tolvutils::GetLocalTime);
  impl_->unlockRecord = o.unlockRecord ? std::move(o.unlockRecord) : [](const std::string& ip) {
    common::omsyslog::Print("UNLOCK_IP", "%s", ip, common::omsyslog::Option{});
  };
  auto interval = o.cleanInterval > std::chrono::nanoseconds::zero() ? o.cleanInterval : common::rt::Seconds(10);
  impl_->job = std::make_unique<CronJob>(interval, [this] { CleanData(); });
}

// The job goes first, while impl_ is still set, because a pass in progress reaches the tables
// through it.
LockIpTables::~LockIpTables() { impl_->job.reset(); }

bool LockIpTables::ProcessLockIp(const std::string& ip) {
  for (;;) {
    FailPtr l = impl_->getLoginFailList(ip);
    std::lock_guard<std::mutex> lk(l->mutex);
    if (l->dead) continue;  // taken out meanwhile: count the failure in the address's new list
    const int64_t now = impl_->clock();
    // The new failure is added before expired ones are removed, so with a window of 0 it expires
    // at now and is dropped at once, leaving a count of 0.
    l->addFailExpireTime(SatAdd(now, Minutes(impl_->retryInterval.load())));
    l->removeOldExpireTime(now);
    l->publishFirst();
    // The size is made signed so that a negative retry time compares as such: 1 < -3 is false and
    // the first failure locks. With the default 16, the 15th returns here and the 16th goes on.
    if (static_cast<int64_t>(l->list.size()) < impl_->retryTime.load()) return false;
    // The list's mutex is held across both steps, so other failures of the address wait and then
    // start a new list instead of locking a second time.
    impl_->lockIp(ip);
    impl_->deleteList(ip, l);
    return true;
  }
}

bool LockIpTables::IsIpLocked(const std::string& ip) {
  LockedPtr rec;
  {
    std::lock_guard<std::mutex> lk(impl_->lockedMutex);
    auto it = impl_->lockedIpMap.find(ip);
    if (it == impl_->lockedIpMap.end()) return false;
    rec = it->second;
  }
  if (rec->unlockTime > impl_->clock()) {
    logs::Debug("[lockip]ip is locked, ip=%s", ip);
    return true;
  }
  // If a fresh lock was stored since the lookup, this removes nothing and the answer is still
  // false for this call; the next call sees the new lock.
  impl_->unlockIp(ip, rec);
  return false;
}

void LockIpTables::DeleteLoginFailList(const std::string& ip) {
  FailPtr l;
  {
    std::lock_guard<std::mutex> lk(impl_->loginFailMutex);
    auto it = impl_->LoginFailMap.find(ip);
    if (it == impl_->LoginFailMap.end()) return;
    l = it->second;
    impl_->LoginFailMap.erase(it);
  }
  l->dead = true;
}

void LockIpTables::EnableLockIp(int64_t retryInterval, int64_t retryTime, int64_t blockTime) {
  logs::Debug("[lockip]enable");
  impl_->retryInterval = retryInterval;
  impl_->retryTime = retryTime;
  impl_->blockTime = blockTime;
  impl_->enable = true;
  impl_->job->Start();
}

void LockIpTables::DisableLockIp() {
  logs::Debug("[lockip]disable");
  impl_->enable = false;
  impl_->retryInterval = kDefaultRetryInterval;
  impl_->retryTime = kDefaultRetryTime;
  impl_->blockTime = kDefaultBlockTime;
  // Stopping waits for a pass in progress, so that pass is over before the tables are emptied
  // below.
  impl_->job->Stop();
  for (const auto& [ip, rec] : impl_->lockedSnapshot()) impl_->unlockIp(ip, rec);
  std::unordered_map<std::string, FailPtr> gone;
  {
    std::lock_guard<std::mutex> lk(impl_->loginFailMutex);
    gone.swap(impl_->LoginFailMap);
  }
  for (auto& [ip, l] : gone) l->dead = true;
}

std::vector<lockIpInfo> LockIpTables::GetLockIpInfos() {
  auto recs = impl_->lockedSnapshot();
  const int64_t now = impl_->clock();
  std::vector<lockIpInfo> rows;
  for (const auto& [ip, rec] : recs) {
    if (rec->unlockTime <= now) continue;  // run out: skipped, left for its check
    // 61 seconds left give 2, and 60 give 1.
    rows.push_back({ip, rec->lockTimeStr, CeilMinutes(rec->unlockTime - now)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const lockIpInfo& a, const lockIpInfo& b) { return a.LockTime < b.LockTime; });
  return rows;
}

void LockIpTables::CleanData() {
  // One reading serves the whole pass; what runs out during it is left for the next pass or check.
  const int64_t now = impl_->clock();
  for (const auto& [ip, rec] : impl_->lockedSnapshot()) {
    if (rec->unlockTime <= now) impl_->unlockIp(ip, rec);
  }
  for (const auto& [ip, l] : impl_->failSnapshot()) {
    std::lock_guard<std::mutex> lk(l->mutex);
    if (l->dead) continue;
    l->removeOldExpireTime(now);
    l->publishFirst();
    if (l->list.empty()) impl_->deleteList(ip, l);
  }
}

Policy LockIpTables::GetPolicy() const {
  return {impl_->enable.load(), impl_->retryInterval.load(), impl_->retryTime.load(), impl_->blockTime.load()};
}
bool LockIpTables::LockIpEnable() const { return impl_->enable.load(); }
size_t LockIpTables::LockedCount() const {
  std::lock_guard<std::mutex> lk(impl_->lockedMutex);
  return impl_->lockedIpMap.size();
}
size_t LockIpTables::LoginFailCount() const {
  std::lock_guard<std::mutex> lk(impl_->loginFailMutex);
  return impl_->LoginFailMap.size();
}
bool LockIpTables::CronJobRunning() const { return impl_->job->Running(); }

std::string LockIpInfosJson(const std::vector<lockIpInfo>& rows) {
  if (rows.empty()) return "null";
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginArray();
  for (const auto& r : rows) {
    w.BeginObject().Key("LockIp").String(r.LockIp).Key("LockTime").String(r.LockTime);
    w.Key("RemainTime").Int(r.RemainTime).EndObject();
  }
  w.EndArray();
  return out;
}

// ---- the process-wide tables ----

LockIpTables& ProcessTables() {
  // Never deleted, so tasks still running at exit can use the tables.
  static auto* t = new LockIpTables;  // lives as long as the process
  return *t;
}
bool ProcessLockIp(const std::string& ip) { return ProcessTables().ProcessLockIp(ip); }
bool IsIpLocked(const std::string& ip) { return ProcessTables().IsIpLocked(ip); }
void DeleteLoginFailList(const std::string& ip) { ProcessTables().DeleteLoginFailList(ip); }
// a is the window in minutes, b the failure count that locks, c the lock time in minutes.
void EnableLockIp(int64_t a, int64_t b, int64_t c) { ProcessTables().EnableLockIp(a, b, c); }
void DisableLockIp() { ProcessTables().DisableLockIp(); }
std::vector<lockIpInfo> GetLockIpInfos() { return ProcessTables().GetLockIpInfos(); }
bool LockIpEnable() { return ProcessTables().LockIpEnable(); }
int64_t RetryInterval() { return ProcessTables().GetPolicy().RetryInterval; }
int64_t RetryTime() { return ProcessTables().GetPolicy().RetryTime; }
int64_t BlockTime() { return ProcessTables().GetPolicy().BlockTime; }

}  // namespace service::auth::lockip
