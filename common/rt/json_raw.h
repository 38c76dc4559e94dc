#pragma once
// Raw JSON texts: the members of an object with the exact bytes of each value (white space and
// escapes inside a value kept), and the compact form of a stored text, made token by token without
// parsing and printing again (numbers and escapes stay byte for byte).
//
//   std::vector<RawMember> m;
//   if (RawObjectMembers(R"({"k": {"a" : 1.50}})", m)) ...   // m[0].name "k", m[0].value R"({"a" : 1.50})"
//   std::string c;
//   CompactJson(" [1 , \"<\"] ", c);                           // c == R"([1,"\u003c"])"
//
// Input must be valid UTF-8; nesting is not limited by the stack (the scanner keeps its own).
#include <string>
#include <string_view>
#include <vector>

namespace common::rt {

struct RawMember {
  std::string name;        // decoded
  std::string_view value;  // the value's bytes in the text
};

// The members of text in their order (repeated names repeated), when text is one JSON object with
// nothing but white space around it; false otherwise.
bool RawObjectMembers(std::string_view text, std::vector<RawMember>& out);

// The compact form of text (one JSON value with white space around it): white space outside strings
// removed; inside strings "<", ">", "&", U+2028 and U+2029 written as \u003c, \u003e, \u0026, \u2028,
// \u2029; every other byte kept. False (out unspecified) when text is not one JSON value.
bool CompactJson(std::string_view text, std::string& out);

// Whether text is one JSON value with nothing but white space around it.
bool IsJsonValue(std::string_view text);

}  // namespace common::rt
