#pragma once
// The uptime clock and the user-group names.
#include <cstdint>
#include <string>

namespace common::vars {

// Whole seconds elapsed since the process started, on a clock that changes of the wall clock do not
// affect, as a Unix time value (1970-01-01 00:00:00 UTC plus the elapsed seconds).
int64_t GetTimeStamp();

// Name of a user group by id (1 "manage-ug", 2 "system-ug", 3 "monitor-ug", 4 "visit-ug"); empty otherwise.
std::string UserGroupName(uint32_t id);

}  // namespace common::vars
