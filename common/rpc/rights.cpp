/*
 * Decides whether the user of a request may call a fetch key. HasRpcPermission lets whitelisted
 * keys pass, reads user level and group from the transaction, and checkPermission picks one of two
 * schemes: fixed rights per level, or rights per task and group from the configuration library,
 * cached in the session. Both find the key's task and operation type through getFetchFuncInfo,
 * turn the type into a read or write right and test that bit against what the user holds. Level
 * and group convert into each other, so either scheme works from either value.
 */
#include "common/rpc/rights.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "common/rpc/local_fetcher.h"
#include "common/rpc/rpc_glue.h"
#include "common/tolvutils/convert.h"
#include "common/tolvutils/ctx_values.h"
#include "common/vars/vars.h"
#include "db_access.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/utils.h"

namespace common::rpc {

namespace logs = ziv::core::logs;
namespace sessions = ziv::core::sessions;

namespace {

constexpr const char* kRightCache = "rightCache";
constexpr const char* kSeparationTaskGroup = "pavoline-tg";

bool NoTask(const std::string& task) { return task.empty() || task == "NULL"; }

// Null when there is no transaction, no session, nothing stored or a stored value that is not a
// map; callers treat all of these as an empty cache.
std::shared_ptr<sessions::ConcurrentMap> CacheOf(Transaction* t) {
  if (!t || !t->GetSession()) return nullptr;
  auto v = t->GetSession()->Get(kRightCache);
  std::shared_ptr<sessions::ConcurrentMap> m;
  if (!v || v->ReadMap(m)) return nullptr;
  return m;
}

}  // namespace

bool isWhitelist(const std::string& key) {
  return key == "getPreLoginData" || key == "engineconfigcommit" || key == "getDeviceBasicData";
}

common::rt::Error GetUserLevel(Transaction* t, uint32_t& level) { return common::tolvutils::GetValFromCtx(t, "userLevel", &level); }
common::rt::Error GetUgId(Transaction* t, uint32_t& ugId) { return common::tolvutils::GetValFromCtx(t, "userGroupId", &ugId); }
bool isUserLevelExist(uint32_t level) { return level != kNoUserLevel; }
// Level 3 is group 1 and level 0 is group 4; the same subtraction leads back. Other groups give no
// usable level: group 0 becomes 4 and group 5 wraps to 4294967295, and getRightByLevel grants
// neither anything.
uint32_t changeLevel2Ug(uint32_t level) { return 4u - level; }
uint32_t changeUg2Level(uint32_t ugId) { return 4u - ugId; }

uint8_t getRightByLevel(uint32_t level) {
  switch (level) {
    case 0:
    case 1: return kRightRead;
    case 2:
    case 3: return kRightRead | kRightWrite;
    default: return 0;
  }
}

uint8_t transOpTypeToRight(int32_t opType) {
  // Operation types 1, 2 and 4 need the write right; any other number, such as 8, needs read.
  return (opType == 1 || opType == 2 || opType == 4) ? kRightWrite : kRightRead;
}

bool HasRpcPermission(Transaction* t, const std::string& key) {
  // Comes before the lookups below, so these keys work for requests that carry no user level or
  // group yet.
  if (isWhitelist(key)) return true;
  uint32_t level = 0, ugId = 0;
  // Both values must be readable, even though only one of them decides; a request lacking either
  // is refused.
  if (GetUserLevel(t, level)) {
    logs::Error("[permission]failure to get userLevel");
    return false;
  }
  if (GetUgId(t, ugId)) {
    logs::Error("[permission]failure to get userGroupId");
    return false;
  }
  return checkPermission(t, level, ugId, key);
}

bool checkPermission(Transaction* t, uint32_t level, uint32_t ugId, const std::string& key) {
  if (common::tolvutils::CheckPermissionByTask())
    return checkPermissionByUgId(t, isUserLevelExist(level) ? changeLevel2Ug(level) : ugId, key);
  return checkPermissionByLevel(isUserLevelExist(level) ? level : changeUg2Level(ugId), key);
}

common::rt::Error getFetchFuncInfo(const std::string& key, FuncInfo& out) {
  LocalFetchDataInfo local;
  // The local table is asked first, so a local function hides a remote one of the same key.
  if (GetLocalFetcher(key, local)) {
    out = local.FetchInfo;
    return {};
  }
  AnalysisProcessInfo remote;
  if (GetMappingStrToServer(key, remote)) {
    out = FuncInfo{key, 0, remote.TaskName, remote.OpType, 0};
    return {};
  }
  logs::Error("[permission]key=%s without register", key);
  return common::rt::Error("func without register");
}

bool checkPermissionByLevel(uint32_t level, const std::string& key) {
  FuncInfo f;
  if (getFetchFuncInfo(key, f)) return true;  // the call itself fails later for lack of a server
  // Level 1 holds read alone, so type 8 passes and type 1 gives zero and is refused.
  return (transOpTypeToRight(f.OpType) & getRightByLevel(level)) != 0;
}

bool checkPermissionByUgId(Transaction* t, uint32_t ugId, const std::string& key) {
  FuncInfo f;
  if (getFetchFuncInfo(key, f)) return true;
  // A registered function without a task has nothing to look a right up by and is refused, while
  // an unregistered key passes above.
  if (NoTask(f.TaskName)) {
    logs::Warn("[permission]without task, func=%s", key);
    return false;
  }
  uint8_t right = 0;
  // The cache is keyed by task name, so functions of one task share an entry, and a right changed
  // in the configuration is not seen while the session still holds the old one. A hit implies a
  // session, which the log call relies on.
  if (getRightCache(t, f.TaskName, right)) {
    logs::Debug("[permission]get right from cache, session=%s, taskName=%s, right=%d",
                ziv::core::utils::Anonymize(t->GetSession()->SessionID()), f.TaskName, right);
  } else {
    right = GetRpcRightByUgId(f.TaskName, ugId);
    saveRightCache(t, f.TaskName, right);
  }
  return (transOpTypeToRight(f.OpType) & right) != 0;
}

bool getRightCache(Transaction* t, const std::string& taskName, uint8_t& right) {
  auto m = CacheOf(t);
  std::string text;
  if (!m || !m->Load(taskName, text)) return false;
  unsigned v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number from 0 to 255: "3" is a hit, while "", "3x" and "256" count as
  // a miss, and the right is then fetched and stored anew.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || v > 255) return false;
  right = static_cast<uint8_t>(v);
  return true;
}

void saveRightCache(Transaction* t, const std::string& taskName, uint8_t right) {
  // Without a session nothing is kept, and each check asks the configuration again.
  if (!t || !t->GetSession()) return;
  auto m = CacheOf(t);
  if (!m) {
    m = std::make_shared<sessions::ConcurrentMap>();
    t->GetSession()->Set(kRightCache, sessions::Value::Map(m));
  }
  m->Store(taskName, std::to_string(right));
}

uint8_t GetRpcRightByUgId(const std::string& taskName, uint32_t ugId) {
  char* task = native_copy(taskName.data(), taskName.size());
  uint8_t right = 0;
  // If the copy failed the library is not called, and -1 leads to the same refusal as an error
  // from it: right 0, which permits nothing.
  int rc = task ? cfg_get_taskaccess(task, ugId, &right) : -1;
  std::free(task);
  if (rc != 0) {
    logs::Error("failure to get right, taskName=%s", taskName);
    return 0;
  }
  return right;
}

std::string GetUgNameById(uint32_t ugId) {
  if (ugId == 0) return "";
  // Groups 1 to 4 have fixed names and need no database access; 0 means no group.
  if (ugId >= 1 && ugId <= 4) return common::vars::UserGroupName(ugId);
  char buf[33];
  std::memset(buf, 0, sizeof buf);
  if (cfg_usergroup_get_name_by_id(ugId, buf) != 0) {
    logs::Error("failure to get userGroupName from db");
    return "";
  }
  // The view spans all 33 bytes, zeros included. The zeros have to go before the blanks, since a
  // trailing blank sits in front of them: "ops " followed by zeros becomes "ops".
  std::string_view s(buf, sizeof buf);
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool IsSeparationMode() {
  bool on = cfg_is_task_group_exist(kSeparationTaskGroup) == 1;
  logs::Debug("Is separation right=%v", on);
  return on;
}

bool CheckMustLevel3(Transaction* t) {
  uint32_t level = 0;
  if (GetUserLevel(t, level)) return false;
  // A known level decides alone; the group is read only without one. Group 1 is the counterpart of
  // level 3, and a value that cannot be read gives false.
  if (level != kNoUserLevel) return level == 3;
  uint32_t ugId = 0;
  if (GetUgId(t, ugId)) return false;
  return ugId == 1;
}

}  // namespace common::rpc
