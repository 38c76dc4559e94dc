#include "mgmt/monitor/memory/memory.h"

#include "common/rt/go.h"
#include "common/rt/json_rows.h"
#include "mgmt/monitor/memory/allocator.h"
#include "mgmt/monitor/memory/heap_profile.h"
#include "ziv/core/logs/logs.h"

namespace mgmt::monitor::memory {

namespace logs = ziv::core::logs;

std::optional<std::vector<ziv::core::MemUsageInfo>> WcfgMemoryUsage() {
  logs::Info("[monitor]current goroutine=%d", common::rt::RunningTaskCount());
  std::string sample, err;
  if (!ReadHeapSample(&sample, &err)) {
    logs::Error("pprof lookup heap info fail, err=%s", err);
    return std::nullopt;
  }
  int64_t period = 0;
  const std::vector<HeapRecord> records = ParseHeapSample(sample, &period);
  AllocatorFigures figures;
  figures.objects = EstimatedObjects(records, period);
  ReadHeapInUse(&figures.heapBytes);
  const std::string text = WriteHeapProfile(records, period, &Symbolize);
  return BuildMemoryRows(ParseHeapProfile(text), figures);
}

std::string MemUsageInfosJson(const std::optional<std::vector<ziv::core::MemUsageInfo>>& rows) {
  if (!rows) return "null";
  return common::rt::JsonRows(*rows, [](common::rt::JsonWriter& w, const ziv::core::MemUsageInfo& r) {
    w.Key("flat").String(r.Flat).Key("flatPer").String(r.FlatPer).Key("sumPer").String(r.SumPer);
    w.Key("cum").String(r.Cum).Key("cumPer").String(r.CumPer).Key("func").String(r.Function);
  });
}

}  // namespace mgmt::monitor::memory
