/*
 * Holds three settings shared between command handlers and other services, the numbers in atomics
 * and the name in a snapshot, so neither side takes a lock here.
 */
#include "mgmt/wcfg/worker/cfg/worker_vars.h"

#include <atomic>

#include "common/rt/snapshot.h"

namespace mgmt::wcfg::worker::cfg {

namespace {
std::atomic<int64_t> g_workerStrategy{-1};
std::atomic<int64_t> g_verifyPeerCert{0};
// Created on first use and never freed, so late readers at exit still find it.
common::rt::Snapshot<std::string>& CertName() {
  static auto* s = new common::rt::Snapshot<std::string>;
  return *s;
}
}  // namespace

int64_t WorkerStrategySetting() { return g_workerStrategy.load(); }
void SetWorkerStrategySetting(int64_t v) { g_workerStrategy.store(v); }

std::string ActiveServerCertName() { return *CertName().Load(); }
void SetActiveServerCertName(std::string name) { CertName().Store(std::move(name)); }

int64_t VerifyPeerCertFlag() { return g_verifyPeerCert.load(); }
void SetVerifyPeerCertFlag(int64_t v) { g_verifyPeerCert.store(v); }

}  // namespace mgmt::wcfg::worker::cfg
