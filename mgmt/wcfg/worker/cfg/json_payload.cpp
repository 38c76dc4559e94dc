/*
 * Parse stores the payload's object in v_, and the typed readers look members up there through
 * Find, which gives null for a missing or null member so that each reader can set its default.
 * Ints and Texts run those readers over a list and stop at the first refusal, and Decode chains
 * all three. Parse must succeed before any reader is called. Base64Text and Atoi stand apart and
 * work on plain text.
 */
#include "mgmt/wcfg/worker/cfg/json_payload.h"

#include <limits>

#include "common/rt/text.h"
#include "common/tolvutils/base64.h"

namespace mgmt::wcfg::worker::cfg {

bool JsonPayload::Parse(std::string_view payload, std::string& err) {
  boost::system::error_code ec;
  // This replaces the earlier value even when parsing fails, so nothing of a previous payload can
  // be read afterwards.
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

// The pointer leads into v_ and is valid only until the next Parse.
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
  // The parser uses uint64 for integers above the int64 maximum, so 9223372036854775808 is refused
  // here. A number written 5.0 is a double and is refused as well.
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
  // The sign is tested before the cast: 4294967295 is taken, while -1 and 4294967296 are refused
  // instead of wrapping round.
  if (v->is_int64() && (i = v->get_int64()) >= 0 && i <= std::numeric_limits<uint32_t>::max()) { out = static_cast<uint32_t>(i); return true; }
  return false;
}

bool JsonPayload::Text(std::string_view key, std::string& out) const {
  const auto* v = Find(key);
  if (!v) { out.clear(); return true; }
  if (!v->is_string()) return false;
  // Copied by length, so a NUL inside the text is kept.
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

// Looks the member up without Find, so a null member gives "null" and only a missing one gives "".
std::string JsonPayload::Raw(std::string_view key) const {
  const auto& o = v_.as_object();
  auto it = o.find(key);
  if (it == o.end()) return "";
  return boost::json::serialize(it->value());
}

bool JsonPayload::Ints(std::initializer_list<std::pair<std::string_view, int64_t*>> members, std::string& err) const {
  for (const auto& [key, out] : members) {
    // Members ahead of the refused one have already been written, so callers must not use the
    // outputs after a false.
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

bool JsonPayload::Decode(std::string_view payload, std::initializer_list<std::pair<std::string_view, int64_t*>> ints,
                         std::initializer_list<std::pair<std::string_view, std::string*>> texts, std::string& err) {
  // The && stops at the first failing step, so err tells of that step; when a text is refused, the
  // integers are already set.
  return Parse(payload, err) && Ints(ints, err) && Texts(texts, err);
}

std::string MemberTypeError(std::string_view key) {
  return "json: cannot unmarshal value of member \"" + std::string(key) + "\"";
}

bool Base64Text(std::string_view text, std::string& out) {
  while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return common::tolvutils::Base64StdDecode(text, out);
}

bool Atoi(std::string_view s, int64_t& out) {
  out = 0;
  if (common::rt::ParseInt(s, out)) return true;
  // Digits beyond 64 bits read as the nearest 64-bit value; anything else stays 0.
  std::string_view digits = s;
  // The sign is taken off before the digit check: "-99999999999999999999" gives the int64 minimum,
  // while "-" alone leaves no digits and stays 0.
  const bool neg = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (neg || digits.front() == '+')) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos)
    out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return false;
}

}  // namespace mgmt::wcfg::worker::cfg
