// The reading of the task-rights answers of the configuration-database service, apart from the
// requests (db_access.h tells the calls; qodbwrap.h the answers).
#pragma once
#include <boost/json.hpp>
#include <cstdint>

namespace db_access {

// Each reads the answer object of its call and gives what the call gives (its arguments checked and
// *records / *count cleared by the call before).
int TaskGroupInfo(const boost::json::object& ans, void** records, uint32_t* count);   // cfg_get_taskgroup_info
int TgRelationInfo(const boost::json::object& ans, void** records, uint32_t* count);  // cfg_get_tgrelation_info
int TaskAccess(const boost::json::object& ans, uint8_t* right);                       // cfg_get_taskaccess
int UserGroupName(const boost::json::object& ans, char* name);                        // cfg_usergroup_get_name_by_id
int TaskGroupExists(const boost::json::object& ans);                                  // cfg_is_task_group_exist

}  // namespace db_access
