/*
 * Counts hits at numbered exit points per name, in one process-wide table of atomic counters
 * guarded by a shared mutex. Counting, clearing one point and listing take the lock shared,
 * because they change or read atomics; adding a name and the full reset take it exclusively,
 * because they change the map. A hit goes through Module() to the name's record, then to the
 * point's counter, the name's total and the overall total.
 */
#include "ziv/core/utils/anomaly.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/rt/json_writer.h"
#include "ziv/core/logs/logs.h"

namespace ziv::core::utils {

namespace logs = ziv::core::logs;

namespace {

// num also takes hits at points of kExitPoints and above, so it can exceed the sum of m.
struct module {
  std::atomic<int64_t> num{0};
  std::array<std::atomic<int64_t>, kExitPoints> m{};
};

// The transparent std::less<> lets find() take a string_view without building a std::string.
struct anomalyRecord {
  std::atomic<int64_t> sum{0};
  std::map<std::string, std::shared_ptr<module>, std::less<>> m;
  std::shared_mutex lock;
};

// Never deleted, so counting still works while static objects are destroyed at exit.
anomalyRecord& Anomaly() {
  static auto* a = new anomalyRecord;
  return *a;
}

// The name's record (created under the exclusive lock when missing). Held by shared_ptr so a full
// reset running meanwhile cannot free it under a counting caller.
std::shared_ptr<module> Module(std::string_view name, bool create) {
  auto& a = Anomaly();
  {
    std::shared_lock lk(a.lock);
    auto it = a.m.find(name);
    if (it != a.m.end()) return it->second;
  }
  if (!create) return nullptr;
  std::unique_lock lk(a.lock);
  auto it = a.m.find(name);
  if (it != a.m.end()) return it->second;  // entered by another task meanwhile
  auto md = std::make_shared<module>();
  a.m.emplace(std::string(name), md);
  return md;
}

}  // namespace

void AnomalyStatics(std::string_view name, int64_t point) {
  if (name.empty() || point < 0) {
    logs::Warn("param error");
    return;
  }
  auto md = Module(name, true);
  auto& a = Anomaly();
  if (point < kExitPoints) {
    std::shared_lock lk(a.lock);
    md->m[static_cast<size_t>(point)].fetch_add(1);
  }
  md->num.fetch_add(1);
  a.sum.fetch_add(1);
}

// With 5 hits at point 3 and 2 at point 21, clearing point 3 leaves the name's total at 2.
void ResetOneExitPoint(std::string_view name, int64_t point) {
  if (name.empty() || point < 0 || point >= kExitPoints) return;
  auto md = Module(name, false);
  if (!md) return;
  auto& a = Anomaly();
  std::shared_lock lk(a.lock);
  // exchange() reads and clears in one step, so a hit that lands just after it stays counted.
  int64_t old = md->m[static_cast<size_t>(point)].exchange(0);
  md->num.fetch_sub(old);
  a.sum.fetch_sub(old);
}

std::optional<std::vector<FuncStaticInfo>> GetStaticInfos() {
  std::optional<std::vector<FuncStaticInfo>> out;
  auto& a = Anomaly();
  std::shared_lock lk(a.lock);
  for (const auto& [name, md] : a.m) {
    for (int p = 0; p < kExitPoints; ++p) {
      int64_t n = md->m[static_cast<size_t>(p)].load();
      if (n <= 0) continue;
      if (!out) out.emplace();
      out->push_back(FuncStaticInfo{name, p, n});
      logs::Info("[wrpc]func=%s, ExitPoint=%d,HitTime=%d", name, p, n);
    }
  }
  return out;
}

void ResetStaticInfos() {
  auto& a = Anomaly();
  std::unique_lock lk(a.lock);
  a.m.clear();
  a.sum.store(0);
}

std::string StaticInfosJson(const std::optional<std::vector<FuncStaticInfo>>& infos) {
  std::string out;
  common::rt::JsonWriter w(out);
  // A missing list gives null, while a present but empty one gives [].
  if (!infos) {
    w.Null();
    return out;
  }
  w.BeginArray();
  for (const auto& i : *infos) {
    w.BeginObject().Key("FuncName").String(i.FuncName).Key("ExitPoint").Int(i.ExitPoint).Key("HitTime").Int(i.HitTime).EndObject();
  }
  w.EndArray();
  return out;
}

int64_t AnomalySum() { return Anomaly().sum.load(); }

int64_t AnomalyNum(std::string_view name) {
  auto md = Module(name, false);
  return md ? md->num.load() : 0;
}

}  // namespace ziv::core::utils
