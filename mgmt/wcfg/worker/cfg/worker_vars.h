#pragma once
// Settings of the master's commands that other services read (none saved; back to their start
// values when the worker restarts). Each is replaced whole: readers never see a torn value.
#include <cstdint>
#include <string>

namespace mgmt::wcfg::worker::cfg {

// The master's worker strategy ("http_worker_strategy" of "0000"), stored as received; -1 at start.
int64_t WorkerStrategySetting();
void SetWorkerStrategySetting(int64_t v);

// The server certificate in use ("255C", "0E9D"); empty at start.
std::string ActiveServerCertName();
void SetActiveServerCertName(std::string name);

// Whether peer certificates are verified ("2562", "0E9D"), stored as received; 0 at start.
int64_t VerifyPeerCertFlag();
void SetVerifyPeerCertFlag(int64_t v);

}  // namespace mgmt::wcfg::worker::cfg
