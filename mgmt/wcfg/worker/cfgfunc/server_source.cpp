/*
 * Keeps the configured listen addresses and interfaces in one process-wide record behind a mutex.
 * Texts are first turned into a comparable form, 16 address bytes or a platform index, and adding,
 * finding and deleting work on that form rather than on the spelling. Every change reports its
 * outcome as an Error, which is empty on success, and readers take a copy under the same lock.
 */
#include "mgmt/wcfg/worker/cfgfunc/server_source.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/tolvutils/platform.h"
#include "ziv/core/logs/logs.h"

namespace mgmt::wcfg::worker::cfgfunc {

namespace logs = ziv::core::logs;

namespace {

// mu guards all of s; no function here may call another that locks while holding it, as std::mutex
// is not recursive.
struct Lists {
  std::mutex mu;
  ServerSources s;
};

// Never freed, so tasks still running at exit do not touch a destroyed mutex.
Lists& L() {
  static auto* l = new Lists;
  return *l;
}

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::string ListenAddress::AddressText() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (std::memcmp(Address.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    ::inet_ntop(AF_INET, Address.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, Address.data(), buf, sizeof buf);
  }
  return buf;
}

// Works on a local entry and assigns out only at the end, so a refused address leaves the caller's
// value unchanged.
Error newListenAddress(const std::string& address, const std::string& vpnInstance, uint32_t vpnId, ListenAddress& out) {
  logs::Debug("[newListenAddress]address = %s,vpnInstance = %s,vpnId = %d", address, vpnInstance, vpnId);
  ListenAddress a;
  in_addr v4{};
  // A C parser would stop at a NUL inside the text and accept what came before it.
  const bool clean = address.find('\0') == std::string::npos;
  // IPv4 is tried first, and IPv6 only when that fails.
  if (clean && ::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    std::memcpy(a.Address.data(), kMappedPrefix, sizeof kMappedPrefix);
    std::memcpy(a.Address.data() + 12, &v4, 4);
  } else if (!clean || ::inet_pton(AF_INET6, address.c_str(), a.Address.data()) != 1) {
    logs::Warn("[listenstatus] parse address fail: %s", address);
    return Error("Illegal IP address");
  }
  a.VsysId = vpnId;
  a.VsysName = vpnInstance;
  out = std::move(a);
  return {};
}

Error AddIp(const std::string& address, const std::string& vpnInstance, uint32_t vpnId) {
  logs::Debug("[AddIp] address item %s vsys %s", address, vpnInstance);
  auto& l = L();
  std::lock_guard<std::mutex> lk(l.mu);
  // Tested before parsing: with five entries even an invalid or duplicate address gets the limit
  // error.
  if (l.s.Addresses.size() >= kMaxListenAddress) {
    logs::Error("[listenstatus] Maximum limit exceeded:5");
    return Error("Maximum limit exceeded:5");
  }
  ListenAddress a;
  if (auto e = newListenAddress(address, vpnInstance, vpnId, a)) return e;
  // Only the VPN id and the bytes decide, so an existing entry keeps its instance name when the
  // address is added again under another.
  if (std::find(l.s.Addresses.begin(), l.s.Addresses.end(), a) != l.s.Addresses.end()) {
    logs::Info("[listenstatus] address item %s already exists", address);
    return Error("address item already exists");
  }
  l.s.Addresses.push_back(std::move(a));
  return {};
}

Error DelIp(const std::string& address, const std::string& vpnInstance, uint32_t vpnId) {
  logs::Debug("[DelIp] address item %s vsys %s", address, vpnInstance);
  ListenAddress a;
  if (auto e = newListenAddress(address, vpnInstance, vpnId, a)) return e;
  auto& l = L();
  std::lock_guard<std::mutex> lk(l.mu);
  auto it = std::find(l.s.Addresses.begin(), l.s.Addresses.end(), a);
  if (it == l.s.Addresses.end()) {
    logs::Info("[listenstatus] address item %s not found", address);
    return Error("address item not found");
  }
  l.s.Addresses.erase(it);
  return {};
}

Error AddInterface(const std::string& name) {
  logs::Debug("AddInterface=%s", name);
  auto& l = L();
  {
    std::lock_guard<std::mutex> lk(l.mu);
    if (l.s.Interfaces.size() >= kMaxListenInterface) {
      logs::Error("[listenstatus] Maximum limit exceeded:3");
      return Error("Maximum limit exceeded:3");
    }
  }
  // The platform look-up runs outside the lock; only this task changes the lists.
  uint16_t idx = 0;
  // The index, not the name, identifies an interface; an unknown name ends here with the list
  // unchanged.
  if (auto e = common::tolvutils::GetIfIdxByName(name, idx)) return e;
  std::lock_guard<std::mutex> lk(l.mu);
  for (const auto& i : l.s.Interfaces) {
    logs::Info("[listenstatus]interface= %d", i.Index);
    if (i.Index == idx) {
      logs::Info("[listenstatus] interface %s already exists", name);
      return Error("interface already exists");
    }
  }
  // The count tested above still holds because only one task adds; with a second writer it would
  // have to be tested again under this lock.
  l.s.Interfaces.push_back({idx, name});
  return {};
}

Error DelInterface(const std::string& name) {
  logs::Debug("DelInterface=%s", name);
  uint16_t idx = 0;
  // The name must still resolve on the platform: if it does not, the look-up error is returned and
  // the entry stays in the list.
  if (auto e = common::tolvutils::GetIfIdxByName(name, idx)) return e;
  auto& l = L();
  std::lock_guard<std::mutex> lk(l.mu);
  auto it = std::find_if(l.s.Interfaces.begin(), l.s.Interfaces.end(), [&](const ListenInterface& i) { return i.Index == idx; });
  if (it == l.s.Interfaces.end()) {
    logs::Info("[listenstatus] interface %s not found", name);
    return Error("interface item not found");
  }
  l.s.Interfaces.erase(it);
  return {};
}

// Independent of the lists: setting the flag neither fills nor clears them.
void SetAllInterfaceFlag(bool on) {
  auto& l = L();
  std::lock_guard<std::mutex> lk(l.mu);
  l.s.AllInterface = on;
}

ServerSources ReadServerSources() {
  auto& l = L();
  std::lock_guard<std::mutex> lk(l.mu);
  // The copy is made before the lock is released, so callers may use it freely while the lists
  // change.
  return l.s;
}

void ResetServerSourcesForTest() {
  auto& l = L();
  std::lock_guard<std::mutex> lk(l.mu);
  l.s = {};
}

}  // namespace mgmt::wcfg::worker::cfgfunc
