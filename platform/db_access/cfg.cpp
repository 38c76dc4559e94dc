// Task-rights calls: one request each on a pool connection of libqodbwrap.
#include <boost/json.hpp>
#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "db_access.h"
#include "platform/db_access/answers.h"
#include "tolvvekt_base.h"

namespace json = boost::json;

namespace {

// The answer object of the request, or false when the request failed.
bool Ask(const json::object& req, json::object& ans) {
  // ans is replaced only on success, so a caller that gets false still has the empty object it
  // passed in.
  char* text = nullptr;
  if (db_pool_call(json::serialize(req).c_str(), &text) != DB_OK) return false;
  // This overload reports malformed text through ec instead of throwing, so the free below is
  // reached either way.
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  // The parsed value holds its own copies of the strings, so the text can go before v is examined.
  std::free(text);
  if (ec || !v.is_object()) return false;
  ans = std::move(v.as_object());
  return true;
}

// The answer's "ret" (an integer of 32 bits), or false.
bool Ret(const json::object& ans, int& ret) {
  const json::value* v = ans.if_contains("ret");
  if (!v) return false;
  // Out-of-range numbers are refused, not cut: 3000000000 parses as int64, exceeds the int maximum
  // and gives false.
  if (v->is_int64() && v->as_int64() >= std::numeric_limits<int>::min() && v->as_int64() <= std::numeric_limits<int>::max()) {
    ret = static_cast<int>(v->as_int64());
    return true;
  }
  // The parser keeps a number as int64 when it fits, so this branch serves objects built with
  // unsigned values.
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    ret = static_cast<int>(v->as_uint64());
    return true;
  }
  return false;
}

// An unsigned member of at most max; false otherwise.
bool Uint(const json::object& o, const char* key, uint64_t max, uint64_t& out) {
  const json::value* v = o.if_contains(key);
  if (!v) return false;
  if (v->is_uint64()) out = v->as_uint64();
  else if (v->is_int64() && v->as_int64() >= 0) out = static_cast<uint64_t>(v->as_int64());
  else return false;
  // out is already written when the value exceeds max: with max 255, a 256 leaves 256 in out and
  // gives false. Callers may use out only after true.
  return out <= max;
}

// A name into its field of 33 bytes: a longer name is cut, one of 33 bytes or more has no terminator.
bool Name(const json::object& o, const char* key, char (&field)[33]) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return false;
  // Clearing first pads short names, so "abc" is followed by 30 zero bytes. A missing or non-text
  // member leaves the field as it was.
  std::memset(field, 0, sizeof field);
  std::memcpy(field, v->as_string().data(), std::min<size_t>(v->as_string().size(), sizeof field));
  return true;
}

// Lays out each record of a list answer with fill; the array comes from the service bridge's accounted
// allocator.
template <class Rec, class Fill>
int Records(const json::object& ans, void** records, uint32_t* count, Fill fill) {
  int ret = 0;
  if (!Ret(ans, ret)) return -1;
  // A nonzero ret goes to the caller unchanged and the list is not looked at. A ret of -1
  // therefore looks the same as a malformed answer.
  if (ret != 0) return ret;
  const json::value* list = ans.if_contains("records");
  if (!list || !list->is_array()) return -1;
  const json::array& a = list->as_array();
  // This bound keeps the byte size within 32 bits, and with it the number of records that is
  // narrowed for *count.
  if (a.size() > UINT32_MAX / sizeof(Rec)) return -1;
  // An empty list is a success without an allocation; the outputs keep the null and 0 that
  // AskRecords stored.
  if (a.empty()) return 0;
  auto* out = static_cast<Rec*>(tolv_malloc_f(a.size() * sizeof(Rec), __FILE__, __LINE__));
  if (!out) return -1;
  // Zeroing covers padding and bytes that fill leaves alone, so no old heap content reaches the
  // caller.
  std::memset(out, 0, a.size() * sizeof(Rec));
  // The list is all or nothing: one bad record releases the array and gives -1. The outputs are
  // set only after the last record is filled, so the caller never sees a partial list.
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].is_object() || !fill(a[i].as_object(), out[i])) {
      tolv_free_f(out, __FILE__, __LINE__);
      return -1;
    }
  }
  *records = out;
  *count = static_cast<uint32_t>(a.size());
  return 0;
}

// Asks for a list of records; the answer is read by decode.
int AskRecords(const json::object& req, void** records, uint32_t* count,
               int (*decode)(const json::object&, void**, uint32_t*)) {
  // Both outputs are cleared before the request is sent, so every later failure leaves them null
  // and 0 for the caller.
  if (!records || !count) return -1;
  *records = nullptr;
  *count = 0;
  json::object ans;
  if (!Ask(req, ans)) return -1;
  return decode(ans, records, count);
}

}  // namespace

int db_access::TaskGroupInfo(const json::object& ans, void** records, uint32_t* count) {
  return Records<cfg_taskgroup_info_t>(ans, records, count, [](const json::object& o, cfg_taskgroup_info_t& r) {
    uint64_t id = 0, access = 0;
    // The numbers go through 64-bit locals because Uint checks the range before the narrowing
    // below; the name is written straight into the record.
    if (!Uint(o, "id", UINT32_MAX, id) || !Name(o, "name", r.task_group_name) || !Uint(o, "access", UINT32_MAX, access))
      return false;
    r.task_group_id = static_cast<uint32_t>(id);
    r.access = static_cast<uint32_t>(access);
    return true;
  });
}

int db_access::TgRelationInfo(const json::object& ans, void** records, uint32_t* count) {
  return Records<cfg_tgrelation_info_t>(ans, records, count, [](const json::object& o, cfg_tgrelation_info_t& r) {
    uint64_t id = 0, target = 0, access = 0, targetAccess = 0, action = 0;
    // The last three members are limited to 255 because their fields are one byte wide; without
    // the limit 256 would be stored as 0.
    if (!Uint(o, "id", UINT32_MAX, id) || !Name(o, "name", r.task_group_name) ||
        !Uint(o, "target_id", UINT32_MAX, target) || !Name(o, "target_name", r.target_tg_name) ||
        !Uint(o, "access", 255, access) || !Uint(o, "target_access", 255, targetAccess) ||
        !Uint(o, "action", 255, action))
      return false;
    r.task_group_id = static_cast<uint32_t>(id);
    r.target_tg_id = static_cast<uint32_t>(target);
    r.access = static_cast<uint8_t>(access);
    r.target_access = static_cast<uint8_t>(targetAccess);
    r.action = static_cast<uint8_t>(action);
    return true;
  });
}

int db_access::TaskAccess(const json::object& ans, uint8_t* right) {
  int ret = 0;
  if (!Ret(ans, ret)) return -1;
  if (ret != 0) return ret;
  const json::value* r = ans.if_contains("right");
  if (!r || !(r->is_int64() || r->is_uint64())) return -1;
  // A negative number wraps to a huge value here and is refused by the next check. *right is
  // written only when the value fits a byte.
  uint64_t v = r->is_int64() ? static_cast<uint64_t>(r->as_int64()) : r->as_uint64();
  if (r->is_int64() && r->as_int64() < 0) return -1;
  if (v > 255) return -1;
  *right = static_cast<uint8_t>(v);
  return 0;
}

int db_access::UserGroupName(const json::object& ans, char* name) {
  int ret = 0;
  if (!Ret(ans, ret)) return -1;
  if (ret != 0) return ret;
  const json::value* n = ans.if_contains("name");
  if (!n || !n->is_string()) return -1;
  // The caller's buffer must hold 33 bytes. At most 32 are copied, so the result is terminated,
  // unlike in Name: a 40-byte name gives its first 32 bytes and a NUL.
  std::memset(name, 0, 33);
  std::memcpy(name, n->as_string().data(), std::min<size_t>(n->as_string().size(), 32));
  return 0;
}

int db_access::TaskGroupExists(const json::object& ans) {
  int ret = 0;
  // Here ret is the answer itself and not an error code; an answer without a usable ret counts as
  // 0.
  return Ret(ans, ret) ? ret : 0;
}

extern "C" {

int cfg_get_taskgroup_info(uint32_t group, void** records, uint32_t* count) {
  return AskRecords({{"op", "cfg_get_taskgroup_info"}, {"group", group}}, records, count, &db_access::TaskGroupInfo);
}

int cfg_get_tgrelation_info(void** records, uint32_t* count) {
  return AskRecords({{"op", "cfg_get_tgrelation_info"}}, records, count, &db_access::TgRelationInfo);
}

int cfg_get_taskaccess(const char* taskName, uint32_t groupId, uint8_t* right) {
  if (!taskName || !right) return -1;
  json::object ans;
  // A failed request gives -1 and leaves *right untouched.
  if (!Ask({{"op", "cfg_get_taskaccess"}, {"task", taskName}, {"group", groupId}}, ans)) return -1;
  return db_access::TaskAccess(ans, right);
}

int cfg_usergroup_get_name_by_id(uint32_t groupId, char* name) {
  if (!name) return -1;
  json::object ans;
  if (!Ask({{"op", "cfg_usergroup_get_name_by_id"}, {"group", groupId}}, ans)) return -1;
  return db_access::UserGroupName(ans, name);
}

int cfg_is_task_group_exist(const char* name) {
  if (!name) return 0;
  json::object ans;
  // A null name and a failed request both give 0, so the caller can't tell them from a group that
  // does not exist.
  if (!Ask({{"op", "cfg_is_task_group_exist"}, {"name", name}}, ans)) return 0;
  return db_access::TaskGroupExists(ans);
}

}  // extern "C"
