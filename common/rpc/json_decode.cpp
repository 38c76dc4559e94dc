/*
 * Parses JSON text and reads single members out of an object, with a bool for success and the
 * reason for a refusal in err. ParseJson yields the value; DecodeInt and DecodeText then take one
 * member each and word their refusals through KindName and TypeError.
 */
#include "common/rpc/json_decode.h"

namespace common::rpc::detail {

namespace json = boost::json;

bool ParseJson(std::string_view text, json::value& out, std::string& err) {
  boost::system::error_code ec;
  out = json::parse(text, ec);
  if (ec) {
    err = ec.message();
    return false;
  }
  return true;
}

std::string KindName(const json::value& v) {
  if (v.is_string()) return "string";
  if (v.is_bool()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_double()) return "number (fraction)";
  if (v.is_null()) return "null";
  return "number";
}

std::string TypeError(std::string_view what, std::string_view where) {
  return "json: cannot unmarshal " + std::string(what) + " into " + std::string(where);
}

bool DecodeInt(const json::object& o, std::string_view key, int64_t min, int64_t max, int64_t& out, std::string& err) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) {
    out = 0;
    return true;
  }
  // Boost.JSON parses a whole number as int64 when it fits and as uint64 above that, while 1e3 and
  // 2.0 become doubles and are refused. With the range -128 to 127, 127 is taken and 128 ends in
  // the error "number 128".
  if (v->is_int64() && v->as_int64() >= min && v->as_int64() <= max) {
    out = v->as_int64();
    return true;
  }
  // The sign of max is checked first, as the cast would turn a negative bound into a huge one.
  if (v->is_uint64() && max >= 0 && v->as_uint64() <= static_cast<uint64_t>(max)) {
    out = static_cast<int64_t>(v->as_uint64());
    return true;
  }
  err = TypeError(v->is_int64() || v->is_uint64() ? "number " + json::serialize(*v) : KindName(*v),
                  "field \"" + std::string(key) + "\"");
  return false;
}

bool DecodeText(const json::object& o, std::string_view key, std::string& out, std::string& err) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) {
    out.clear();
    return true;
  }
  if (!v->is_string()) {
    err = TypeError(KindName(*v), "field \"" + std::string(key) + "\" of type string");
    return false;
  }
  out.assign(v->as_string().data(), v->as_string().size());
  return true;
}

}  // namespace common::rpc::detail
