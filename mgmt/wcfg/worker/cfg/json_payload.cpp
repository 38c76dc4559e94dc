#include "mgmt/wcfg/worker/cfg/json_payload.h"

#include <charconv>
#include <limits>

namespace mgmt::wcfg::worker::cfg {

bool JsonPayload::Parse(std::string_view payload, std::string& err) {
  boost::system::error_code ec;
  v_ = boost::json::parse(payload, ec);
  if (ec) {
    err = ec.message();
    return false;
  }
  if (!v_.is_object()) {
    err = "json: cannot unmarshal " + std::string(v_.is_array() ? "array" : v_.is_string() ? "string" : v_.is_bool() ? "bool" : "number") + " into an object";
    return false;
  }
  return true;
}

const boost::json::value* JsonPayload::Find(std::string_view key) const {
  const auto& o = v_.as_object();
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

bool JsonPayload::Int(std::string_view key, int64_t& out) const {
  const auto* v = Find(key);
  if (!v) { out = 0; return true; }
  if (v->is_int64()) { out = v->get_int64(); return true; }
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get_uint64());
    return true;
  }
  return false;
}

bool JsonPayload::Uint32(std::string_view key, uint32_t& out) const {
  int64_t i = 0;
  const auto* v = Find(key);
  if (!v) { out = 0; return true; }
  if (v->is_uint64() && v->get_uint64() <= std::numeric_limits<uint32_t>::max()) { out = static_cast<uint32_t>(v->get_uint64()); return true; }
  if (v->is_int64() && (i = v->get_int64()) >= 0 && i <= std::numeric_limits<uint32_t>::max()) { out = static_cast<uint32_t>(i); return true; }
  return false;
}

bool JsonPayload::Text(std::string_view key, std::string& out) const {
  const auto* v = Find(key);
  if (!v) { out.clear(); return true; }
  if (!v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

bool JsonPayload::Bool(std::string_view key, bool& out) const {
  const auto* v = Find(key);
  if (!v) { out = false; return true; }
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

std::string JsonPayload::Raw(std::string_view key) const {
  const auto& o = v_.as_object();
  auto it = o.find(key);
  if (it == o.end()) return "";
  return boost::json::serialize(it->value());
}

bool JsonPayload::Ints(std::initializer_list<std::pair<std::string_view, int64_t*>> members, std::string& err) const {
  for (const auto& [key, out] : members) {
    if (!Int(key, *out)) {
      err = MemberTypeError(key);
      return false;
    }
  }
  return true;
}

bool JsonPayload::Texts(std::initializer_list<std::pair<std::string_view, std::string*>> members, std::string& err) const {
  for (const auto& [key, out] : members) {
    if (!Text(key, *out)) {
      err = MemberTypeError(key);
      return false;
    }
  }
  return true;
}

std::string MemberTypeError(std::string_view key) {
  return "json: cannot unmarshal value of member \"" + std::string(key) + "\"";
}

bool Atoi(std::string_view s, int64_t& out) {
  out = 0;
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (ec != std::errc() || mag > limit) {
    out = neg ? INT64_MIN : INT64_MAX;
    return false;
  }
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

}  // namespace mgmt::wcfg::worker::cfg
