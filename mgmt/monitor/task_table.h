#pragma once
// The task table of the master's display "2cc5".
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mgmt::monitor {

struct taskRecord {
  std::string name;
  std::string state;  // "Running" or "Terminated"
  int64_t count = 0;
};

// The table from a total, the running tasks per label and the resident names: the "total" row, the
// labels by count (larger first, equal counts by name), then one "Terminated" row per resident name
// that no running task carries (in registry order; a name held twice gives two rows).
std::vector<taskRecord> BuildTaskTable(int64_t total, const std::map<std::string, int>& counts,
                                       const std::vector<std::string>& resident);
// The table of the running process: total = its thread count.
std::vector<taskRecord> TaskTableRows();
std::string TaskRecordsJson(const std::vector<taskRecord>& rows);

// "Threads:" of a /proc/<pid>/status text; 0 when it cannot be read.
int64_t ParseThreadCount(std::string_view status);
int64_t ThreadCount();

}  // namespace mgmt::monitor
