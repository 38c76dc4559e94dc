/*
 * Uptime is measured from a steady-clock reading taken during static initialisation; group names
 * come from a fixed switch and share no state with it.
 */
#include "common/vars/vars.h"

#include <chrono>

namespace common::vars {
namespace {
// Recorded when the package initialises, before main.
const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();
}  // namespace

int64_t GetTimeStamp() {
  // duration_cast truncates, so 1.9 s counts as 1.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_start).count();
}

std::string UserGroupName(uint32_t id) {
  switch (id) {
    case 1: return "manage-ug";
    case 2: return "system-ug";
    case 3: return "monitor-ug";
    case 4: return "visit-ug";
    default: return "";
  }
}

}  // namespace common::vars
