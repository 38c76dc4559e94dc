#pragma once
// Memory throttle: every 5 seconds the resident size of the process is compared with the limit of
// the web configuration's Monitor section. A climb to 80 % of the limit logs the memory table and
// the task count once; while the size stays at or above 80 % free heap memory is handed back to the
// system on every check; a fall to 60 % or below logs the table again and re-arms the report.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ziv/core/config/config.h"

namespace ziv::core {

// One row of the memory table: flat size, flat share, running total of the shares, cumulative size,
// cumulative share, and the function that allocated what the row counts.
struct MemUsageInfo {
  std::string Flat, FlatPer, SumPer, Cum, CumPer, Function;
};

// Resident size in bytes from the text of /proc/<pid>/status: the sum of the "VmRSS:" lines times
// 1024; 0 when a VmRSS value is not a decimal number.
int64_t ParseResidentSize(std::string_view status);
// Resident size of this process; 0 when the status file cannot be read.
int64_t ResidentSize();

// The throttle's view of the process; each member may be replaced in tests.
struct ThrottleHooks {
  std::function<int64_t()> residentSize;                 // default ResidentSize
  std::function<std::vector<MemUsageInfo>()> memoryTable;  // default: no rows
  std::function<void()> release;                         // default malloc_trim(0)
  std::function<int()> taskCount;                        // default common::rt::RunningTaskCount
};

inline constexpr int64_t kDefaultMemoryLimit = 157286400;  // 150 MiB

class MemoryThrottle {
 public:
  explicit MemoryThrottle(ThrottleHooks hooks = {});

  // Computes the limit and both thresholds from MemGCThreshold (MiB; 0 means 150) and logs them.
  void SetLimit(int64_t memGCThresholdMiB);
  // One check of the resident size against the thresholds (the monitor runs it every 5 seconds).
  void Check();

  int64_t Limit() const { return limit_.load(); }
  int64_t RequestThreshold() const { return high_.load(); }
  int64_t CollectThreshold() const { return low_.load(); }
  // True while the next climb to the request threshold is still to be reported.
  bool Recording() const { return record_.load(); }

 private:
  void Record();

  ThrottleHooks hooks_;
  std::atomic<int64_t> limit_{0}, high_{0}, low_{0};
  std::atomic<bool> record_{true};
};

// Computes and logs the thresholds of the process-wide throttle and starts its monitor task
// ("GcMonitor") at the first call; later calls only change the thresholds. Null: nothing happens.
void ThrottleStart(const config::Configuration* c);
void ThrottleStart(const config::Configuration& c);

// The process-wide throttle that ThrottleStart configures, made with the hooks last given to
// SetProcessThrottleHooks.
MemoryThrottle& ProcessThrottle();
// The allocator's side of the process-wide throttle (its memory table and how free memory goes back to
// the system), given once during start-up, before the first ThrottleStart.
void SetProcessThrottleHooks(ThrottleHooks hooks);

}  // namespace ziv::core
