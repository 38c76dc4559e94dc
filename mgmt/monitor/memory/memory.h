#pragma once
// The per-function memory table of the master's display "2557" and of the memory throttle.
#include <cstdint>
#include <functional>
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

// The frames of return addresses, named by the symbolising program (worker-symbolize beside the running
// program, or the one SetSymbolizerProgram gave), which reads the symbol and line tables of the objects
// that hold them: tens of MiB once parsed, which the worker does not keep. Empty when the program cannot
// be started, fails or takes longer than a minute.
std::map<uintptr_t, HeapFrame> SymbolizeApart(const std::vector<uintptr_t>& pcs);
// The symbolising program of this process, for programs that do not have it beside them (tests).
void SetSymbolizerProgram(std::string path);
// Runs around the start of the symbolising program (tests: another thread holds a lock meanwhile); none:
// the program is just started.
using SymbolizerStartSeam = std::function<void(const std::function<void()>& start)>;
void SetSymbolizerStartSeam(SymbolizerStartSeam seam);

// The rows as JSON; none as null.
std::string MemUsageInfosJson(const std::optional<std::vector<ziv::core::MemUsageInfo>>& rows);

}  // namespace mgmt::monitor::memory
