/*
 * Watches the resident size of the process and hands free heap memory back to the system while it
 * stays high. ThrottleStart sets the thresholds, then starts one task that calls Check at each
 * tick; Check reads the size through the hooks, logs on a crossing and releases memory. The
 * thresholds and the report flag are atomics, so other threads can read them while the task runs.
 */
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

ThrottleHooks& ProcessHooks() {
  static ThrottleHooks* h = new ThrottleHooks();
  return *h;
}

}  // namespace

// "VmRSS: 2048 kB" splits into three fields and gives 2048 * 1024 = 2097152. Lines of another
// shape are skipped, so text without a match gives 0, as does an overflow.
int64_t ParseResidentSize(std::string_view status) {
  int64_t sum = 0;
  while (!status.empty()) {
    size_t nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view() : status.substr(nl + 1);
    auto f = common::rt::SplitFields(line);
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
  // Empty hooks are filled here because calling an empty std::function throws; Check and Record
  // call them without testing.
  if (!hooks_.residentSize) hooks_.residentSize = ResidentSize;
  if (!hooks_.memoryTable) hooks_.memoryTable = [] { return std::vector<MemUsageInfo>(); };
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
  // Multiplying first loses the least to rounding: the default 157286400 gives 125829120 and
  // 94371840. The limit is divided first only when the product would overflow.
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
  // The gap between the thresholds keeps a size that hovers near one of them from being reported
  // repeatedly. With the default limit, 130000000 logs and disarms, 110000000 does nothing, and
  // 90000000 logs and re-arms.
  if (record_.load() && rss >= high) {
    Record();
    record_.store(false);
  } else if (!record_.load() && rss <= low) {
    Record();
    record_.store(true);
  }
  if (rss >= high) {
    hooks_.release();
    // Read again to measure the effect; freed comes out negative when the process grew meanwhile.
    const int64_t rss2 = hooks_.residentSize();
    int64_t freed = 0;
    if (__builtin_sub_overflow(rss, rss2, &freed)) freed = 0;
    logs::Info("[throttle]FreeOsMemory %d B, now Rss= %d B", freed, rss2);
  }
}

MemoryThrottle& ProcessThrottle() {
  // The hooks are copied at the first call, so hooks set after it do not reach this throttle.
  static MemoryThrottle* t = new MemoryThrottle(ProcessHooks());  // lives as long as its monitor task
  return *t;
}

void SetProcessThrottleHooks(ThrottleHooks hooks) { ProcessHooks() = std::move(hooks); }

void ThrottleStart(const config::Configuration* c) {
  if (c == nullptr) return;
  static std::atomic<bool> started{false};
  MemoryThrottle& t = ProcessThrottle();
  // Set before the task starts: with the initial thresholds of 0, the first Check would take any
  // size as too high.
  t.SetLimit(c->WebConf.Monitor.MemGCThreshold);
  bool expected = false;
  if (!started.compare_exchange_strong(expected, true)) return;
  if (!common::rt::Go("GcMonitor", [&t] {
        common::rt::Ticker tick(common::rt::Seconds(5));
        while (tick.C().Recv()) t.Check();
      })) {
    logs::Error("[throttle]cannot start the memory monitor task");
    // Lets a later call try to start the task again.
    started.store(false);
  }
}

void ThrottleStart(const config::Configuration& c) { ThrottleStart(&c); }

}  // namespace ziv::core
