#pragma once
// The server-source lists of the web management that the master configures: addresses (each with its
// VPN instance), interfaces and the all-interfaces flag. Only kept and shown (on the device data
// pages); the listeners do not follow them. Changed on the control task, read by request tasks: one
// lock over the lists and the flag, and readers get a consistent copy.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/rt/error.h"

namespace mgmt::wcfg::worker::cfgfunc {

using common::rt::Error;

inline constexpr size_t kMaxListenAddress = 5;
inline constexpr size_t kMaxListenInterface = 3;

struct ListenAddress {
  std::array<uint8_t, 16> Address{};  // IPv4 as IPv4-mapped IPv6
  uint32_t VsysId = 0;
  std::string VsysName;
  // Equal: same VPN id and same 16 address bytes (the instance name does not count).
  bool operator==(const ListenAddress& o) const { return VsysId == o.VsysId && Address == o.Address; }
  // Dotted for IPv4 and IPv4-mapped addresses, else the IPv6 text.
  std::string AddressText() const;
};

// An interface as the master added it: the platform's index and the name as sent.
struct ListenInterface {
  uint16_t Index = 0;
  std::string Name;
};

// Parses the address (IPv4 or IPv6); "Illegal IP address" when it is none.
Error newListenAddress(const std::string& address, const std::string& vpnInstance, uint32_t vpnId, ListenAddress& out);

Error AddIp(const std::string& address, const std::string& vpnInstance, uint32_t vpnId);
Error DelIp(const std::string& address, const std::string& vpnInstance, uint32_t vpnId);
Error AddInterface(const std::string& name);
// Removes the interface of the name's index, with the name it was added with.
Error DelInterface(const std::string& name);
void SetAllInterfaceFlag(bool on);

// One consistent copy of the lists and the flag.
struct ServerSources {
  std::vector<ListenAddress> Addresses;
  std::vector<ListenInterface> Interfaces;
  bool AllInterface = false;
};
ServerSources ReadServerSources();

// Empties the lists and clears the flag (tests).
void ResetServerSourcesForTest();

}  // namespace mgmt::wcfg::worker::cfgfunc
