#pragma once
// Strict one-step decoding of the JSON records of the package: members by exact name, unknown ones
// ignored, a missing (or null) one zero or empty; a member of another JSON type, a fraction or a number
// too wide for its field refuses the whole text.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace common::rpc::detail {

// Parses text as JSON; false with the parser's error text.
bool ParseJson(std::string_view text, boost::json::value& out, std::string& err);

// The decoders of one member; false (with err naming it) when its type does not fit.
bool DecodeInt(const boost::json::object& o, std::string_view key, int64_t min, int64_t max, int64_t& out,
               std::string& err);
bool DecodeText(const boost::json::object& o, std::string_view key, std::string& out, std::string& err);

template <class T>
bool DecodeInt(const boost::json::object& o, std::string_view key, T& out, std::string& err) {
  int64_t v = 0;
  if (!DecodeInt(o, key, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v, err)) return false;
  out = static_cast<T>(v);
  return true;
}

// "json: cannot unmarshal <what> into <where>".
std::string TypeError(std::string_view what, std::string_view where);
std::string KindName(const boost::json::value& v);

}  // namespace common::rpc::detail
