// Task-rights calls: one request each on a pool connection of libqodbwrap.
#include <boost/json.hpp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "db_access.h"

namespace json = boost::json;

namespace {

// The answer object of the request, or false when the request failed.
bool Ask(const json::object& req, json::object& ans) {
  char* text = nullptr;
  if (db_pool_call(json::serialize(req).c_str(), &text) != DB_OK) return false;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  std::free(text);
  if (ec || !v.is_object()) return false;
  ans = std::move(v.as_object());
  return true;
}

// The answer's "ret" (an integer of 32 bits), or false.
bool Ret(const json::object& ans, int& ret) {
  const json::value* v = ans.if_contains("ret");
  if (!v) return false;
  if (v->is_int64() && v->as_int64() >= std::numeric_limits<int>::min() && v->as_int64() <= std::numeric_limits<int>::max()) {
    ret = static_cast<int>(v->as_int64());
    return true;
  }
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    ret = static_cast<int>(v->as_uint64());
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

int cfg_get_taskaccess(const char* taskName, uint32_t groupId, uint8_t* right) {
  if (!taskName || !right) return -1;
  json::object ans;
  int ret = 0;
  if (!Ask({{"op", "cfg_get_taskaccess"}, {"task", taskName}, {"group", groupId}}, ans) || !Ret(ans, ret)) return -1;
  if (ret != 0) return ret;
  const json::value* r = ans.if_contains("right");
  if (!r || !(r->is_int64() || r->is_uint64())) return -1;
  uint64_t v = r->is_int64() ? static_cast<uint64_t>(r->as_int64()) : r->as_uint64();
  if (r->is_int64() && r->as_int64() < 0) return -1;
  if (v > 255) return -1;
  *right = static_cast<uint8_t>(v);
  return 0;
}

int cfg_usergroup_get_name_by_id(uint32_t groupId, char* name) {
  if (!name) return -1;
  json::object ans;
  int ret = 0;
  if (!Ask({{"op", "cfg_usergroup_get_name_by_id"}, {"group", groupId}}, ans) || !Ret(ans, ret)) return -1;
  if (ret != 0) return ret;
  const json::value* n = ans.if_contains("name");
  if (!n || !n->is_string()) return -1;
  std::memset(name, 0, 33);
  std::memcpy(name, n->as_string().data(), std::min<size_t>(n->as_string().size(), 32));
  return 0;
}

int cfg_is_task_group_exist(const char* name) {
  if (!name) return 0;
  json::object ans;
  int ret = 0;
  if (!Ask({{"op", "cfg_is_task_group_exist"}, {"name", name}}, ans) || !Ret(ans, ret)) return 0;
  return ret;
}

}  // extern "C"
