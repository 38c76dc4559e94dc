#pragma once
// Fetch rights: whether the logged-in administrator may run a fetch key, by task rights of the user
// group (read from the configuration database and cached in the session under "rightCache", a
// concurrent map from task name to the right's decimal text) or by the user level; the user-group name
// of a group id; separation of rights; the top level.
#include <cstdint>
#include <string>

#include "common/rpc/fetch.h"
#include "common/rt/error.h"

namespace common::rpc {

// Rights: bit 1 read, bit 2 write.
inline constexpr uint8_t kRightRead = 1;
inline constexpr uint8_t kRightWrite = 2;
inline constexpr uint32_t kNoUserLevel = 65535;

// Whether the request's administrator may run the key. The tables are read anew at every call, so a
// key found by a refresh after a first check is checked by its own attributes the next time.
bool HasRpcPermission(Transaction* t, const std::string& key);

bool checkPermission(Transaction* t, uint32_t level, uint32_t ugId, const std::string& key);
bool checkPermissionByLevel(uint32_t level, const std::string& key);
bool checkPermissionByUgId(Transaction* t, uint32_t ugId, const std::string& key);
bool isWhitelist(const std::string& key);
// The key's description from the local fetch table or the fetch-key table; "func without register".
common::rt::Error getFetchFuncInfo(const std::string& key, FuncInfo& out);
bool getRightCache(Transaction* t, const std::string& taskName, uint8_t& right);
void saveRightCache(Transaction* t, const std::string& taskName, uint8_t right);

// The group's right for the task from the database; 0 when it cannot be read.
uint8_t GetRpcRightByUgId(const std::string& taskName, uint32_t ugId);
// The group's name: built-in groups 1 to 4 by table, others from the database ("" on failure, and for 0).
std::string GetUgNameById(uint32_t ugId);
// Whether the task group "pavoline-tg" exists.
bool IsSeparationMode();
// Whether the administrator holds the top level (level 3, or no level and group 1).
bool CheckMustLevel3(Transaction* t);

common::rt::Error GetUserLevel(Transaction* t, uint32_t& level);
common::rt::Error GetUgId(Transaction* t, uint32_t& ugId);
bool isUserLevelExist(uint32_t level);
uint32_t changeLevel2Ug(uint32_t level);
uint32_t changeUg2Level(uint32_t ugId);
uint8_t getRightByLevel(uint32_t level);
uint8_t transOpTypeToRight(int32_t opType);

}  // namespace common::rpc
