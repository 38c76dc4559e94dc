#pragma once
// Settings of the master's commands that other services read (none saved; back to their start
// values when the worker restarts).
#include <cstdint>

namespace mgmt::wcfg::worker::cfg {

// The master's worker strategy ("http_worker_strategy" of "0000"), stored as received; -1 at start.
int64_t WorkerStrategySetting();
void SetWorkerStrategySetting(int64_t v);

}  // namespace mgmt::wcfg::worker::cfg
