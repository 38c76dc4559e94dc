/*
 * Answers the two task-group fetch keys from arrays that the configuration database allocates.
 * Each fetcher obtains a record array and its count, then passes both to a shared template that
 * checks the count, writes the JSON and releases the array. The fetchers differ only in the record
 * type, the members written for a record and the preparation before the read. Failures and empty
 * results give the same text.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/qodb/qodb.h"
#include "common/rt/json_writer.h"
#include "common/tolvutils/ctx_values.h"
#include "common/tolvutils/platform.h"
#include "db_access.h"
#include "module/commfetch/commfetch.h"
#include "ziv/core/logs/logs.h"

namespace module::commfetch {

namespace logs = ziv::core::logs;

namespace {

// Two quote characters, the JSON form of an empty string, so the caller still receives valid JSON.
constexpr const char* kEmptyText = "\"\"";

// A name field read up to its end when it holds no terminator.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  // The view points into the record and copies nothing, so it must not be used after the array is
  // released.
  return std::string_view(field, strnlen(field, N));
}

// The JSON array of the records, or the empty text for a count out of range; the array is released.
template <class Rec, class Write>
std::string Answer(void* records, uint32_t count, Write write) {
  // A count of 0 or above 8192 is refused as a whole and never cut short. An array that came with
  // it still has to be released here.
  if (count < 1 || count > kMaxTaskGroupRecords || !records) {
    if (records) common::tolvutils::FreeNativeMemory(records);
    return kEmptyText;
  }
  const auto* rec = static_cast<const Rec*>(records);
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginArray();
  for (uint32_t i = 0; i < count; ++i) {
    w.BeginObject();
    // The callback adds members only; the braces around them are written by this loop.
    write(w, rec[i]);
    w.EndObject();
  }
  w.EndArray();
  // Released only after the last record is written, because the name views point into this memory.
  common::tolvutils::FreeNativeMemory(records);
  return out;
}

}  // namespace

std::string GetCurUserTaskGroupData(Transaction* t, const std::string&) {
  uint32_t group = 0;
  // The look-up returns an error object, so a true condition means that the value was not found.
  if (common::tolvutils::GetValFromCtx(t, "userGroupId", &group)) {
    logs::Error("[Task]can not get userGroupId from ctx.");
    return kEmptyText;
  }
  common::qodb::InitQodb();
  void* records = nullptr;
  uint32_t count = 0;
  if (cfg_get_taskgroup_info(group, &records, &count) != 0) {
    logs::Error("[Task]can not get task gourp info.");
    return kEmptyText;
  }
  return Answer<cfg_taskgroup_info_t>(records, count, [](common::rt::JsonWriter& w, const cfg_taskgroup_info_t& r) {
    w.Key("tgName").String(FieldText(r.task_group_name)).Key("access").Uint(r.access);
  });
}

std::string GetRelationsOfTaskGroups(Transaction*, const std::string&) {
  common::qodb::InitQodb();
  void* records = nullptr;
  uint32_t count = 0;
  // Unlike the read of the user group's task groups, a failure here is not logged.
  if (cfg_get_tgrelation_info(&records, &count) != 0) return kEmptyText;
  return Answer<cfg_tgrelation_info_t>(records, count, [](common::rt::JsonWriter& w, const cfg_tgrelation_info_t& r) {
    w.Key("tgName").String(FieldText(r.task_group_name))
        .Key("access").Uint(r.access)
        .Key("relatedTgName").String(FieldText(r.target_tg_name))
        .Key("relatedAccess").Uint(r.target_access);
  });
}

}  // namespace module::commfetch
