#pragma once
// Fetch keys the worker answers itself for the device data pages: the management services' settings,
// the task groups of the administrator's user group and their relations, and the configuration-commit
// state sent with every heartbeat. Each answers a JSON text and never fails towards the gateway.
#include <string>

#include "common/rt/error.h"
#include "module/commfetch/pwd_rule.h"

namespace ziv::core::context {
class Transaction;
}

namespace module::commfetch {

using ziv::core::context::Transaction;

// "getDeviceServiceData": the settings as they stand (members in a fixed order).
std::string GetDeviceServiceData(Transaction* t, const std::string& param);
// "getCurUserTaskGroups": [{"tgName","access"}...] of the session's user group, or "\"\"".
std::string GetCurUserTaskGroupData(Transaction* t, const std::string& param);
// "getRelationsOfTaskGroups": [{"tgName","access","relatedTgName","relatedAccess"}...], or "\"\"".
std::string GetRelationsOfTaskGroups(Transaction* t, const std::string& param);
// The heartbeat's "commit": the answer of "engineconfigcommit" for the heartbeat's form ("{}" when no
// server serves it); an error for a "language" that is not a number.
common::rt::Error GetEngineConfigCommit(Transaction& t, std::string& json);

// The largest record count the task-group answers take.
inline constexpr uint32_t kMaxTaskGroupRecords = 8192;

}  // namespace module::commfetch
