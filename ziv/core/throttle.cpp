#include "ziv/core/throttle.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "common/rt/text.h"
#include "common/rt/timer.h"
#include "ziv/core/logs/logs.h"

namespace ziv::core {

namespace {

constexpr double kMiB = 1048576.0;

std::string Fixed2(double v, std::string_view suffix) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string out(buf);
  out += suffix;
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !IsSpace(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

AllocatorStats ReadAllocatorStats() {
  struct mallinfo2 mi = mallinfo2();
  AllocatorStats s;
  s.arenaInUse = mi.uordblks;
  s.arenaFree = mi.fordblks;
  s.mmapInUse = mi.hblkhd;
  return s;
}

std::vector<MemUsageInfo> BuildMemoryTable(const AllocatorStats& s) {
  std::vector<MemUsageInfo> rows;
  const double inUse = static_cast<double>(s.arenaInUse + s.mmapInUse) / kMiB;
  const double held = static_cast<double>(s.arenaInUse + s.arenaFree + s.mmapInUse) / kMiB;
  // The allocator keeps no count of live objects; the general row shows the bytes in use and the
  // bytes the heap holds from the system.
  rows.push_back({"-", Fixed2(inUse, "MB"), Fixed2(held, "MB"), "", "", ""});
  if (held == 0) return rows;

  struct Area {
    const char* name;
    uint64_t bytes;
    double mb;
  };
  const uint64_t heldBytes = s.arenaInUse + s.arenaFree + s.mmapInUse;
  std::vector<Area> areas;
  for (Area a : {Area{"heap.arena.inuse", s.arenaInUse, s.arenaInUse / kMiB}, Area{"heap.arena.free", s.arenaFree, s.arenaFree / kMiB},
                 Area{"heap.mmap.inuse", s.mmapInUse, s.mmapInUse / kMiB}}) {
    if (a.mb / held > 0.005) areas.push_back(a);
  }
  std::stable_sort(areas.begin(), areas.end(), [](const Area& a, const Area& b) { return a.bytes > b.bytes; });
  double sum = 0, listed = 0;
  uint64_t listedBytes = 0;
  for (const Area& a : areas) {
    const double per = a.mb / held * 100;
    sum += per;
    listed += a.mb;
    listedBytes += a.bytes;
    rows.push_back({Fixed2(a.mb, "MB"), Fixed2(per, "%"), Fixed2(sum, "%"), Fixed2(a.mb, "MB"), Fixed2(per, "%"), a.name});
  }
  // "others" only for areas folded into it: float sums of the listed shares may fall short of 100
  // when every area is listed.
  if (listedBytes < heldBytes) {
    const double rest = held - listed;
    rows.push_back({Fixed2(rest, "MB"), Fixed2(100 - sum, "%"), "100.00%", Fixed2(rest, "MB"),
                    Fixed2(rest / held * 100, "%"), "others"});
  }
  return rows;
}

std::vector<MemUsageInfo> AllocatorMemoryTable() { return BuildMemoryTable(ReadAllocatorStats()); }

int64_t ParseResidentSize(std::string_view status) {
  int64_t sum = 0;
  while (!status.empty()) {
    size_t nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view() : status.substr(nl + 1);
    auto f = Fields(line);
    if (f.size() != 3 || f[0] != "VmRSS:") continue;
    int64_t kib = 0;
    if (!common::rt::ParseInt(f[1], kib) || __builtin_add_overflow(sum, kib, &sum)) return 0;
  }
  int64_t bytes = 0;
  if (__builtin_mul_overflow(sum, int64_t{1024}, &bytes)) return 0;
  return bytes;
}

int64_t ResidentSize() {
  std::ifstream in("/proc/" + std::to_string(::getpid()) + "/status", std::ios::binary);
  if (!in) return 0;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return 0;
  return ParseResidentSize(text);
}

MemoryThrottle::MemoryThrottle(ThrottleHooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.residentSize) hooks_.residentSize = ResidentSize;
  if (!hooks_.memoryTable) hooks_.memoryTable = AllocatorMemoryTable;
  if (!hooks_.release) hooks_.release = [] { ::malloc_trim(0); };
  if (!hooks_.taskCount) hooks_.taskCount = common::rt::RunningTaskCount;
}

void MemoryThrottle::SetLimit(int64_t memGCThresholdMiB) {
  // Wrapping arithmetic: an absurd setting gives absurd thresholds, never undefined behaviour.
  int64_t limit = kDefaultMemoryLimit;
  if (memGCThresholdMiB != 0) {
    limit = static_cast<int64_t>(static_cast<uint64_t>(memGCThresholdMiB) * 1048576u);
  }
  int64_t high = 0, low = 0;
  if (__builtin_mul_overflow(limit, int64_t{4}, &high)) high = limit / 5 * 4; else high /= 5;
  if (__builtin_mul_overflow(limit, int64_t{3}, &low)) low = limit / 5 * 3; else low /= 5;
  limit_.store(limit);
  high_.store(high);
  low_.store(low);
  logs::Info("[throttle]memory limit=%d, request threshold %d (80%%), 5s GC threshold %d (60%%)", limit, high, low);
}

void MemoryThrottle::Record() {
  for (const MemUsageInfo& r : hooks_.memoryTable()) {
    logs::Info("[throttle]%s %s %s %s %s %s", r.Flat, r.FlatPer, r.SumPer, r.Cum, r.CumPer, r.Function);
  }
  logs::Info("[throttle]current goroutine=%d", hooks_.taskCount());
}

void MemoryThrottle::Check() {
  const int64_t rss = hooks_.residentSize();
  const int64_t high = high_.load(), low = low_.load();
  if (record_.load() && rss >= high) {
    Record();
    record_.store(false);
  } else if (!record_.load() && rss <= low) {
    Record();
    record_.store(true);
  }
  if (rss >= high) {
    hooks_.release();
    const int64_t rss2 = hooks_.residentSize();
    int64_t freed = 0;
    if (__builtin_sub_overflow(rss, rss2, &freed)) freed = 0;
    logs::Info("[throttle]FreeOsMemory %d B, now Rss= %d B", freed, rss2);
  }
}

MemoryThrottle& ProcessThrottle() {
  static MemoryThrottle* t = new MemoryThrottle();  // lives as long as its monitor task
  return *t;
}

void ThrottleStart(const config::Configuration* c) {
  if (c == nullptr) return;
  static std::atomic<bool> started{false};
  MemoryThrottle& t = ProcessThrottle();
  t.SetLimit(c->WebConf.Monitor.MemGCThreshold);
  bool expected = false;
  if (!started.compare_exchange_strong(expected, true)) return;
  if (!common::rt::Go("GcMonitor", [&t] {
        common::rt::Ticker tick(common::rt::Seconds(5));
        while (tick.C().Recv()) t.Check();
      })) {
    logs::Error("[throttle]cannot start the memory monitor task");
    started.store(false);
  }
}

void ThrottleStart(const config::Configuration& c) { ThrottleStart(&c); }

}  // namespace ziv::core
