// Session look-up, storing a request's values and renewal under 8 threads against 400 live sessions,
// each measured against a
// reference in the same run: one std::unordered_map (and a second one for the values, as the store
// keeps them) behind a single std::mutex, doing the same work. Prints ns per operation and the
// ratio (ours / reference; below 1 is faster than the reference).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ziv/core/sessions/manager.h"
#include "ziv/core/sessions/provider.h"

namespace sessions = ziv::core::sessions;

namespace {

constexpr int kThreads = 8;
constexpr int kSessions = 400;
constexpr int kOpsPerThread = 200000;
constexpr int kRounds = 3;

std::atomic<int64_t> g_now{1000};

// The reference: everything behind one mutex.
struct RefSession {
  std::string sid;
  int64_t timeAccessed = 0, state = 0, lifeTime = 60;
  std::unordered_map<std::string, sessions::Value> values;
};
struct Reference {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<RefSession>> sessions;
  std::unordered_map<std::string, std::unordered_map<std::string, sessions::Value>> values;

  std::shared_ptr<RefSession> ReadAndTouch(const std::string& sid) {
    std::lock_guard lk(mu);
    auto it = sessions.find(sid);
    if (it == sessions.end()) return nullptr;
    auto& s = it->second;
    const int64_t now = g_now.load(std::memory_order_relaxed);
    if (s->timeAccessed + s->lifeTime - now <= 0) return nullptr;
    s->timeAccessed = now;
    return s;
  }
  // A value stored in the session and in the store's copy.
  void Store(const std::string& sid, const std::string& key, const sessions::Value& v) {
    std::lock_guard lk(mu);
    auto it = sessions.find(sid);
    if (it == sessions.end()) return;
    it->second->values[key] = v;
    values[sid][key] = v;
  }
  void Renew(const std::string& oldSid, const std::string& newSid) {
    std::lock_guard lk(mu);
    auto it = sessions.find(oldSid);
    auto s = it->second;
    sessions.erase(it);
    s->sid = newSid;
    s->timeAccessed = g_now.load(std::memory_order_relaxed);
    auto v = values.find(oldSid);
    auto entry = std::move(v->second);
    values.erase(v);
    values[newSid] = std::move(entry);
    sessions[newSid] = s;
  }
};

template <class Fn>
double NsPerOp(Fn&& perThread) {
  double best = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        perThread(t, round);
      });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    go.store(true);
    for (auto& th : ts) th.join();
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ns / (double(kThreads) * kOpsPerThread));
  }
  return best;
}

std::string Id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "s%031d", i);
  return buf;
}

}  // namespace

int main() {
  auto store = std::make_shared<sessions::db::MemDB>();
  auto p = std::make_shared<sessions::provider>(store, [] { return g_now.load(std::memory_order_relaxed); },
                                                std::array<int64_t, sessions::kStateNum>{600, 600, 0});
  Reference ref;
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) {
    ids.push_back(Id(i));
    auto s = p->New(ids.back());
    s->Set("userName", sessions::Value::Text("admin"));
    auto r = std::make_shared<RefSession>();
    r->sid = ids.back();
    r->timeAccessed = g_now.load();
    r->lifeTime = 600;
    ref.sessions[r->sid] = r;
    ref.values[r->sid]["userName"] = sessions::Value::Text("admin");
  }

  // Look-up: find the live session of an id and refresh its access time.
  std::atomic<long> misses{0};
  double oursLookup = NsPerOp([&](int t, int) {
    for (int i = 0; i < kOpsPerThread; ++i) {
      auto s = p->Read(ids[(i * 7 + t * 13) % kSessions]);
      if (!s) {
        misses.fetch_add(1);
        continue;
      }
      p->UpdateAccessTime(*s);
    }
  });
  double refLookup = NsPerOp([&](int t, int) {
    for (int i = 0; i < kOpsPerThread; ++i)
      if (!ref.ReadAndTouch(ids[(i * 7 + t * 13) % kSessions])) misses.fetch_add(1);
  });

  const int perThread = kSessions / kThreads;

  // Values: what a request stores in its session when it came on another connection than the
  // session's last one (the port changes each time); each thread on its own 50 sessions in turn.
  std::vector<sessions::SessionPtr> held;
  for (const auto& id : ids) held.push_back(p->Read(id));
  const std::string kPort = "sourcePort";
  const sessions::Value ports[2] = {sessions::Value::Text("20001"), sessions::Value::Text("20002")};
  double oursValues = NsPerOp([&](int t, int) {
    long same = 0;
    for (int i = 0; i < kOpsPerThread; ++i) {
      auto& s = held[t * perThread + i % perThread];
      if (!s->SetIfChanged(kPort, ports[(i / perThread) % 2])) ++same;
    }
    if (same) misses.fetch_add(1);  // every one must have stored
  });
  double refValues = NsPerOp([&](int t, int) {
    for (int i = 0; i < kOpsPerThread; ++i) ref.Store(ids[t * perThread + i % perThread], kPort, ports[(i / perThread) % 2]);
  });
  held.clear();

  // Renewal: each thread renews its own 50 sessions in turn, under ids prepared beforehand.
  auto renewIds = [&](bool forRef) {
    // round r, op i of thread t: new id for session slot (t, i % perThread)
    std::vector<std::vector<std::string>> cur(kThreads);
    for (int t = 0; t < kThreads; ++t)
      for (int k = 0; k < perThread; ++k) cur[t].push_back(ids[t * perThread + k]);
    return cur;
  };
  auto curOurs = renewIds(false);
  auto curRef = renewIds(true);
  auto newIdOf = [](int t, int round, int i) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "r%d-%d-%d", t, i, round);
    return std::string(buf);
  };
  std::vector<std::vector<std::string>> pre(kThreads * kRounds);
  for (int r = 0; r < kRounds; ++r)
    for (int t = 0; t < kThreads; ++t) {
      auto& v = pre[r * kThreads + t];
      v.reserve(kOpsPerThread);
      for (int i = 0; i < kOpsPerThread; ++i) v.push_back(newIdOf(t, r, i));
    }
  double oursRenew = NsPerOp([&](int t, int round) {
    auto& cur = curOurs[t];
    const auto& next = pre[round * kThreads + t];
    for (int i = 0; i < kOpsPerThread; ++i) {
      auto& slot = cur[i % perThread];
      p->Renew(slot, next[i]);
      slot = next[i];
    }
  });
  double refRenew = NsPerOp([&](int t, int round) {
    auto& cur = curRef[t];
    const auto& next = pre[round * kThreads + t];
    for (int i = 0; i < kOpsPerThread; ++i) {
      auto& slot = cur[i % perThread];
      ref.Renew(slot, next[i]);
      slot = next[i];
    }
  });

  std::printf("sessions: %d live, %d threads, %d ops per thread, best of %d rounds\n", kSessions, kThreads,
              kOpsPerThread, kRounds);
  std::printf("look-up  ours %8.1f ns/op  reference %8.1f ns/op  ratio %.2f\n", oursLookup, refLookup,
              oursLookup / refLookup);
  std::printf("values   ours %8.1f ns/op  reference %8.1f ns/op  ratio %.2f\n", oursValues, refValues,
              oursValues / refValues);
  std::printf("renewal  ours %8.1f ns/op  reference %8.1f ns/op  ratio %.2f\n", oursRenew, refRenew,
              oursRenew / refRenew);
  std::printf("stored after the run: ours %ld, store %ld, reference %zu; look-up misses %ld\n",
              static_cast<long>(p->TotalSessionNum()), static_cast<long>(store->Size()), ref.sessions.size(),
              misses.load());
  p->Clear();
  return (p->TotalSessionNum() == 0 && misses.load() == 0) ? 0 : 1;
}
