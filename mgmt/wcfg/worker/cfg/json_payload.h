#pragma once
// Decoding of the master's JSON payloads: one object decoded in one step; a member of another JSON
// type than its record says refuses the whole payload; a missing (or null) member reads as 0 or "".
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace mgmt::wcfg::worker::cfg {

class JsonPayload {
 public:
  // Parses the payload; false (with the parser's error text) when it is not a JSON object.
  bool Parse(std::string_view payload, std::string& err);
  // Each returns false when the member has another JSON type (out is left unchanged then).
  bool Int(std::string_view key, int64_t& out) const;
  bool Uint32(std::string_view key, uint32_t& out) const;
  bool Text(std::string_view key, std::string& out) const;
  bool Bool(std::string_view key, bool& out) const;
  // The raw JSON text of a member ("" when missing).
  std::string Raw(std::string_view key) const;
  const boost::json::value* Find(std::string_view key) const;

 private:
  boost::json::value v_;
};

}  // namespace mgmt::wcfg::worker::cfg
