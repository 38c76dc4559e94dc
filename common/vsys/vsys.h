#pragma once
// Virtual-system look-ups: names and 16-bit ids of the virtual systems (the VRF objects of the
// configuration database), through the forwarding-table library "libdb_fwd.so" opened when the
// process starts. The root system "public" has id 0. Without the library every name maps to 0,
// every id to "public", and no name exists.
#include <cstdint>
#include <string>

#include "common/rt/error.h"
#include "common/vsys/vsys_glue.h"

namespace common::vsys {

using common::rt::Error;

inline constexpr const char* kLibrary = "libdb_fwd.so";

// Package initialisation: opens the library; logs "[plugin]load so=%s success" or
// "[plugin]failure to load so=%s".
void Init();

// The record carrying the two look-ups.
struct baseController {
  // id 0 and error "GetVsysIdByVsysName error! " when the name is unknown or cannot be looked up.
  Error GetVsysIdByVsysName(const std::string& name, uint16_t& id) const;
  // The name without NULs and white space at its ends; error "GetVsysNameByVsysId error".
  Error GetVsysNameByVsysId(uint16_t id, std::string& name) const;
};

// InitQodb, then the look-up.
Error GetVsysIdByVsysName(const std::string& name, uint16_t& id);
Error GetVsysNameByVsysId(uint16_t id, std::string& name);
// Whether a virtual system of the name exists (logged "The VSYS named %s is existen").
bool IsExistentByName(const std::string& name);

// The library's calls while it is open (for subscriptions to the VRF table), else nullptr.
inline const VrfApi* LoadedVrfApi() { return vsys_api(); }

}  // namespace common::vsys
