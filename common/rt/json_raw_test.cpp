/*
 * Runs tables of texts through the raw scanner, the compactor and the validity check. Accepted
 * texts are compared byte for byte with the expected result, while refused ones are judged by the
 * return value alone. Both the compactor and the validity check see each compaction input, so the
 * two must agree on what one JSON value is.
 */
#include "common/rt/json_raw.h"

#include <gtest/gtest.h>

namespace common::rt {
namespace {

TEST(JsonRaw, MembersKeepTheirValueBytes) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> members;
  } cases[] = {
      {"{}", {}},
      {" \t\r\n{ } \n", {}},
      {R"({"k": {"a" : "\u00e9 x" , "n":1.50e+3}})", {{"k", R"({"a" : "\u00e9 x" , "n":1.50e+3})"}}},
      {R"({"a":1,"b":[ ],"a":"x"})", {{"a", "1"}, {"b", "[ ]"}, {"a", R"("x")"}}},
      // Names are decoded: escapes, a surrogate pair, a lone surrogate.
      {R"({"a\"b\\c\/\n":null,"\ud83d\ude00":true,"\ud800":false})",
       {{"a\"b\\c/\n", "null"}, {"\xF0\x9F\x98\x80", "true"}, {"\xEF\xBF\xBD", "false"}}},
      {"{\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       {{"deep", std::string(100000, '[') + std::string(100000, ']')}}},
  };
  for (const auto& c : cases) {
    std::vector<RawMember> got;
    ASSERT_TRUE(RawObjectMembers(c.text, got)) << c.text.substr(0, 80);
    // Stops the test on a wrong count, since the loop below indexes c.members by got's size.
    ASSERT_EQ(got.size(), c.members.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.members[i].first);
      EXPECT_EQ(got[i].value, c.members[i].second);
    }
  }
}

// The invalid UTF-8 cases are a lead byte without its continuation (C3) and an encoded surrogate
// (ED A0 80).
TEST(JsonRaw, RefusesWhatIsNotOneObject) {
  const std::string refused[] = {
      "", " ", "null", "[]", "1", R"("x")", "{", "}", "{} {}", "{}x", R"({"a"})", R"({"a":})", R"({"a":1,})",
      R"({,"a":1})", R"({"a" 1})", R"({a:1})", R"({"a":01})", R"({"a":1.})", R"({"a":.5})", R"({"a":-})",
      R"({"a":1e})", R"({"a":tru})", R"({"a":"x)", "{\"a\":\"\x01\"}", R"({"a":"\x"})", R"({"a":"\u12"})",
      "{\"a\":\"\xC3\"}", "{\"a\":\"\xED\xA0\x80\"}", R"({"a":[1,]})", R"({"a":[1 2]})", R"({"a":{"b":1,}})",
      R"({"a":{"b"}})", R"({"a":[}})", R"({"a":{]})", "{\"a\":" + std::string(100000, '[') + "}",
  };
  for (const auto& t : refused) {
    std::vector<RawMember> got;
    EXPECT_FALSE(RawObjectMembers(t, got)) << t.substr(0, 80);
  }
}

TEST(JsonRaw, CompactsTokenByToken) {
  const std::pair<std::string, std::string> cases[] = {
      {" { \"a\" : [ 1.50 , -0 , 2E+05 ] ,\n\"b\":{ } } ", R"({"a":[1.50,-0,2E+05],"b":{}})"},
      {R"("\u00e9 \n \"q\" \/ é")", R"("\u00e9 \n \"q\" \/ é")"},
      {R"(["<a href='x'>&amp;</a>"])", R"(["\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e"])"},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {"[ true , false , null ]", "[true,false,null]"},
      {"{\"k\"\t:\r\n\"v v\"}", R"({"k":"v v"})"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    ASSERT_TRUE(CompactJson(in, out)) << in;
    EXPECT_EQ(out, want);
    EXPECT_TRUE(IsJsonValue(in));
  }
  // Shared by all refused texts, as its content is unspecified after a false return.
  std::string out;
  for (const char* bad : {"", "{", "[1]]", "1 2", "\"x\" \"y\"", "nul", "{'a':1}", "[1,]"}) {
    EXPECT_FALSE(CompactJson(bad, out)) << bad;
    EXPECT_FALSE(IsJsonValue(bad)) << bad;
  }
}

}  // namespace
}  // namespace common::rt
