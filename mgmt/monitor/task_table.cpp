/*
 * Builds the task table from three separate readings (thread count, running tasks per label,
 * resident names) and writes it as JSON. The readings are not taken at one instant, so the total
 * need not agree with the rows below it.
 */
#include "mgmt/monitor/task_table.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/rt/go.h"
#include "common/rt/json_rows.h"
#include "common/rt/text.h"
#include "mgmt/monitor/resident_tasks.h"
#include "ziv/core/logs/logs.h"

namespace mgmt::monitor {

namespace logs = ziv::core::logs;

std::vector<taskRecord> BuildTaskTable(int64_t total, const std::map<std::string, int>& counts,
                                       const std::vector<std::string>& resident) {
  std::vector<taskRecord> rows;
  rows.reserve(counts.size() + resident.size() + 1);
  // The total is the caller's figure, not a sum of counts, and the sort below starts after it so
  // that it stays first.
  rows.push_back({"total", "Running", total});
  for (const auto& [name, n] : counts) rows.push_back({name, "Running", n});
  // The map gives names in byte order; a stable sort by count keeps it for equal counts.
  std::stable_sort(rows.begin() + 1, rows.end(), [](const taskRecord& a, const taskRecord& b) { return a.count > b.count; });
  for (const auto& name : resident)
    if (!counts.count(name)) rows.push_back({name, "Terminated", 0});
  return rows;
}

int64_t ParseThreadCount(std::string_view status) {
  while (!status.empty()) {
    const size_t nl = status.find('\n');
    std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view() : status.substr(nl + 1);
    if (!line.starts_with("Threads:")) continue;
    int64_t n = 0;
    // The first "Threads:" line decides: "Threads:\t17" leaves "\t17" after 8 characters, trimmed
    // to 17. Text that is no number, or a negative one, gives 0.
    return common::rt::ParseInt(common::rt::TrimSpace(line.substr(8)), n) && n >= 0 ? n : 0;
  }
  return 0;
}

int64_t ThreadCount() {
  std::ifstream in("/proc/self/status", std::ios::binary);
  if (!in) return 0;
  // Read to the end of the stream, because files under /proc report no useful size beforehand.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseThreadCount(text);
}

std::vector<taskRecord> TaskTableRows() {
  logs::Info("[monitor]task table start");
  return BuildTaskTable(ThreadCount(), common::rt::RunningTasks(), ResidentTasks());
}

std::string TaskRecordsJson(const std::vector<taskRecord>& rows) {
  return common::rt::JsonRows(rows, [](common::rt::JsonWriter& w, const taskRecord& r) {
    w.Key("name").String(r.name).Key("state").String(r.state).Key("count").Int(r.count);
  });
}

}  // namespace mgmt::monitor
