// Per-session serialisation of a fetch key: requests of one session for one key reach the server one
// after another. The session's "rpcFetcher" map (made by the login) names the keys that have a record;
// the records themselves, each with its mutex and one-permit semaphore, live in a table of the package
// keyed by that map and the key, and pin the map while they exist.
#include <map>
#include <memory>
#include <mutex>

#include "common/rt/duration.h"
#include "common/rt/format.h"
#include "common/rt/go.h"
#include "service/wrpc/wrpc.h"
#include "ziv/conn_record.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"

namespace service::wrpc {

namespace logs = ziv::core::logs;
using ziv::core::sessions::ConcurrentMap;

namespace {

constexpr const char* kRpcFetcher = "rpcFetcher";

struct fetcherRecorder {
  std::mutex Mutex;
  std::shared_ptr<common::tolvutils::Semaphore> sem;
  uint32_t waitCount = 0;
  std::shared_ptr<ConcurrentMap> owner;  // the session's map, kept while the record exists
};
using RecordPtr = std::shared_ptr<fetcherRecorder>;
using RecordKey = std::pair<const ConcurrentMap*, std::string>;

struct Records {
  std::mutex mu;
  std::map<RecordKey, RecordPtr> m;
};
Records& records() {
  static auto* r = new Records;
  return *r;
}

std::mutex& goneMu() {
  static auto* m = new std::mutex;
  return *m;
}
detail::ClientGoneFunc& goneFunc() {
  static auto* f = new detail::ClientGoneFunc([](Transaction& t, std::chrono::nanoseconds wait) {
    return ziv::IsConnClosed(t, wait);
  });
  return *f;
}

bool isExempt(const std::string& key) { return key == "engineconfigcommit"; }

// The session's map, or nothing (the request is then not serialised).
std::shared_ptr<ConcurrentMap> fetcherMap(Transaction* t) {
  if (!t || !t->GetSession()) return nullptr;
  auto v = t->GetSession()->Get(kRpcFetcher);
  std::shared_ptr<ConcurrentMap> m;
  if (!v || v->ReadMap(m)) return nullptr;
  return m;
}

// Takes the record out of the table (its mutex held).
void removeRecord(const RecordKey& k, const RecordPtr& rec) {
  std::lock_guard<std::mutex> lk(records().mu);
  auto it = records().m.find(k);
  if (it != records().m.end() && it->second == rec) {
    records().m.erase(it);
    rec->owner->Delete(k.second);
  }
}

}  // namespace

namespace detail {
void SetClientGoneFunc(ClientGoneFunc f) {
  std::lock_guard<std::mutex> lk(goneMu());
  goneFunc() = std::move(f);
}
}  // namespace detail

bool clientGone(Transaction& t, std::chrono::nanoseconds wait) {
  detail::ClientGoneFunc f;
  {
    std::lock_guard<std::mutex> lk(goneMu());
    f = goneFunc();
  }
  return f(t, wait);
}

Error fetcherRecord(Transaction* t, const std::string& key, bool& serialised) {
  serialised = false;
  if (isExempt(key)) return {};
  auto map = fetcherMap(t);
  if (!map) return {};
  const RecordKey k{map.get(), key};
  for (;;) {
    RecordPtr rec;
    {
      std::lock_guard<std::mutex> lk(records().mu);
      auto it = records().m.find(k);
      if (it == records().m.end()) {
        rec = std::make_shared<fetcherRecorder>();
        rec->waitCount = 1;
        rec->owner = map;
        records().m.emplace(k, rec);
        map->Store(key, "");
        serialised = true;
        return {};
      }
      rec = it->second;
    }
    std::shared_ptr<common::tolvutils::Semaphore> sem;
    {
      std::lock_guard<std::mutex> lk(rec->Mutex);
      logs::Debug("[wrpc]same fetcher queuing, key=%s, pre wait=%d", key, rec->waitCount);
      if (rec->waitCount == 0) continue;  // finished and left the table: try again
      if (!rec->sem) {
        rec->sem = std::make_shared<common::tolvutils::Semaphore>(1);
        rec->sem->Acquire();  // the permit of the request that runs
      }
      ++rec->waitCount;
      sem = rec->sem;
    }
    common::rt::WillBlock();
    const bool got = sem->TryAcquire(common::rt::Seconds(30));
    if (got && !clientGone(*t, std::chrono::nanoseconds::zero())) {
      serialised = true;
      return {};
    }
    std::lock_guard<std::mutex> lk(rec->Mutex);
    if (got) sem->Release();
    if (rec->waitCount-- == 1) removeRecord(k, rec);
    if (got) return Error(common::rt::Format("[wrpc]same fetcher queuing conn closed, key=%s", key));
    return Error(common::rt::Format("[wrpc]same fetcher queuing timeout, key=%s", key));
  }
}

void fetcherFinish(Transaction* t, const std::string& key) {
  if (isExempt(key)) return;
  auto map = fetcherMap(t);
  if (!map) return;
  const RecordKey k{map.get(), key};
  RecordPtr rec;
  {
    std::lock_guard<std::mutex> lk(records().mu);
    auto it = records().m.find(k);
    if (it == records().m.end()) return;
    rec = it->second;
  }
  std::lock_guard<std::mutex> lk(rec->Mutex);
  if (rec->waitCount > 0) --rec->waitCount;
  if (rec->sem) rec->sem->Release();
  if (rec->waitCount == 0) removeRecord(k, rec);
}

uint32_t fetcherWaitCount(Transaction* t, const std::string& key) {
  auto map = fetcherMap(t);
  if (!map) return 0;
  RecordPtr rec;
  {
    std::lock_guard<std::mutex> lk(records().mu);
    auto it = records().m.find({map.get(), key});
    if (it == records().m.end()) return 0;
    rec = it->second;
  }
  std::lock_guard<std::mutex> lk(rec->Mutex);
  return rec->waitCount;
}

}  // namespace service::wrpc
