#pragma once
// Decoding of the master's JSON payloads: one object decoded in one step; a member of another JSON
// type than its record says refuses the whole payload; a missing (or null) member reads as 0 or "".
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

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
  // Integer members in order; false, with the first member of another type named in err.
  bool Ints(std::initializer_list<std::pair<std::string_view, int64_t*>> members, std::string& err) const;
  // Text members in order, the same way.
  bool Texts(std::initializer_list<std::pair<std::string_view, std::string*>> members, std::string& err) const;
  // Parse, then Ints, then Texts: the usual decoding of a command's record in one step.
  bool Decode(std::string_view payload, std::initializer_list<std::pair<std::string_view, int64_t*>> ints,
              std::initializer_list<std::pair<std::string_view, std::string*>> texts, std::string& err);
  // The raw JSON text of a member ("" when missing).
  std::string Raw(std::string_view key) const;
  const boost::json::value* Find(std::string_view key) const;

 private:
  boost::json::value v_;
};

// The refusal text of a member of another JSON type.
std::string MemberTypeError(std::string_view key);

// A base64 text of a payload (the banner's), NULs at either end left out: false, with what could be
// decoded, when it is no base64.
bool Base64Text(std::string_view text, std::string& out);

// A decimal payload: an optional sign, then digits only. False for anything else, with out 0 for text
// that is no number and the nearest 64-bit value for a number out of range.
bool Atoi(std::string_view s, int64_t& out);

}  // namespace mgmt::wcfg::worker::cfg
