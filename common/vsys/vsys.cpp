#include "common/vsys/vsys.h"

#include <string_view>

#include "common/qodb/qodb.h"
#include "ziv/core/logs/logs.h"

namespace common::vsys {

namespace logs = ziv::core::logs;

namespace {

constexpr uint32_t kNameBuffer = 33;  // zero-filled; 32 bytes of it given to the look-up

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Drops NUL bytes at both ends, then white space at both ends.
std::string TrimNulThenSpace(std::string_view s) {
  auto trim = [&s](auto drop) {
    while (!s.empty() && drop(s.front())) s.remove_prefix(1);
    while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  };
  trim([](char c) { return c == '\0'; });
  trim([](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
  return std::string(s);
}

}  // namespace

void Init() {
  if (vsys_lib_init(kLibrary) != 0) {
    logs::Error("[plugin]failure to load so=%s", kLibrary);
  } else {
    logs::Info("[plugin]load so=%s success", kLibrary);
  }
}

Error baseController::GetVsysIdByVsysName(const std::string& name, uint16_t& id) const {
  id = 0;
  uint16_t got = 0;
  // A C look-up would stop at a NUL inside the name and find another one: refused instead.
  if (HasNul(name) || vsys_db_get_vrfid_by_name(name.c_str(), &got) != 0) return Error("GetVsysIdByVsysName error! ");
  id = got;
  return {};
}

Error baseController::GetVsysNameByVsysId(uint16_t id, std::string& name) const {
  char buf[kNameBuffer] = {0};
  if (vsys_db_get_vrfname_by_id(id, buf, kNameBuffer - 1) != 0) return Error("GetVsysNameByVsysId error");
  name = TrimNulThenSpace(std::string_view(buf, kNameBuffer));
  return {};
}

Error GetVsysIdByVsysName(const std::string& name, uint16_t& id) {
  common::qodb::InitQodb();
  return baseController{}.GetVsysIdByVsysName(name, id);
}

Error GetVsysNameByVsysId(uint16_t id, std::string& name) {
  common::qodb::InitQodb();
  return baseController{}.GetVsysNameByVsysId(id, name);
}

bool IsExistentByName(const std::string& name) {
  if (HasNul(name) || vsys_is_existent_by_name(name.c_str()) != 0) return false;
  logs::Info("The VSYS named %s is existen", name);
  return true;
}

}  // namespace common::vsys
