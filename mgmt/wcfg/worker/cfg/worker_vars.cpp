#include "mgmt/wcfg/worker/cfg/worker_vars.h"

#include <atomic>

namespace mgmt::wcfg::worker::cfg {

namespace {
std::atomic<int64_t> g_workerStrategy{-1};
}

int64_t WorkerStrategySetting() { return g_workerStrategy.load(); }
void SetWorkerStrategySetting(int64_t v) { g_workerStrategy.store(v); }

}  // namespace mgmt::wcfg::worker::cfg
