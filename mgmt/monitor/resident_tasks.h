#pragma once
// The task monitor's list of resident task names (shown as "Terminated" when no task runs under it).
#include <string>
#include <vector>

namespace mgmt::monitor {

void AddResidentTask(const std::string& label);
void RemoveResidentTask(const std::string& label);
std::vector<std::string> ResidentTasks();

}  // namespace mgmt::monitor
