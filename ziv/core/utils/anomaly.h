#pragma once
// Exit-point statistics: counters of the error exits of request handlers, by name and point number.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ziv::core::utils {

// Points 0 to 19 have counters; a hit at a higher point counts only in the totals.
inline constexpr int kExitPoints = 20;

struct FuncStaticInfo {
  std::string FuncName;
  int ExitPoint = 0;
  int64_t HitTime = 0;
};

// Counts one hit; an empty name or a negative point logs "param error" and counts nothing.
void AnomalyStatics(std::string_view name, int64_t point);
// Clears one point's counter and takes its count off the name's and the overall totals.
void ResetOneExitPoint(std::string_view name, int64_t point);
// Every non-zero counter (each also logged); no list at all when nothing is counted.
std::optional<std::vector<FuncStaticInfo>> GetStaticInfos();
// Removes every name and sets the overall total to 0.
void ResetStaticInfos();
// The JSON text of a listing: an array of {"FuncName","ExitPoint","HitTime"}, or null.
std::string StaticInfosJson(const std::optional<std::vector<FuncStaticInfo>>& infos);

// Totals (for displays and tests).
int64_t AnomalySum();
int64_t AnomalyNum(std::string_view name);

}  // namespace ziv::core::utils
