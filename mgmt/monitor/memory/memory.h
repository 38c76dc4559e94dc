#pragma once
// The per-function memory table of the master's display "2557" and of the memory throttle.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mgmt/monitor/memory/heap_profile.h"
#include "ziv/core/throttle.h"

namespace mgmt::monitor::memory {

// The table from the allocator's heap profile: the general row (objects the allocator holds, heap bytes
// in use, the profile's in-use bytes), the functions holding more than 0.5 % of the profile's in-use
// bytes, "others". None when the profile cannot be read (logged "pprof lookup heap info fail, err=...").
std::optional<std::vector<ziv::core::MemUsageInfo>> WcfgMemoryUsage();

// The frames of return addresses named by sym in a short-lived child process: a symboliser reads the
// program's symbol and line tables (tens of MiB once parsed) and keeps them, and the child takes them
// with it when it ends. Empty when the child cannot be made, fails or takes longer than a minute.
std::map<uintptr_t, HeapFrame> SymbolizeApart(const std::vector<uintptr_t>& pcs, const Symbolizer& sym);

// The rows as JSON; none as null.
std::string MemUsageInfosJson(const std::optional<std::vector<ziv::core::MemUsageInfo>>& rows);

}  // namespace mgmt::monitor::memory
