/*
 * Keeps one process-wide list of names behind a mutex, filled with five labels from the start;
 * readers get a copy.
 */
#include "mgmt/monitor/resident_tasks.h"

#include <algorithm>
#include <mutex>

namespace mgmt::monitor {
namespace {
struct List {
  std::mutex mu;
  std::vector<std::string> names{"AAAReconciliation", "ChanHealthCheck", "GcMonitor", "GoRunManager",
                                 "CfgReconciliation"};
};
// Never deleted, so the list stays usable while static objects are destroyed at exit.
List& L() {
  static auto* l = new List;
  return *l;
}
}  // namespace

void AddResidentTask(const std::string& label) {
  std::lock_guard<std::mutex> lk(L().mu);
  L().names.push_back(label);
}

void RemoveResidentTask(const std::string& label) {
  std::lock_guard<std::mutex> lk(L().mu);
  auto& v = L().names;
  auto it = std::find(v.begin(), v.end(), label);
  // Takes out the first match only; a label added twice stays listed once.
  if (it != v.end()) v.erase(it);
}

std::vector<std::string> ResidentTasks() {
  std::lock_guard<std::mutex> lk(L().mu);
  return L().names;
}

}  // namespace mgmt::monitor
