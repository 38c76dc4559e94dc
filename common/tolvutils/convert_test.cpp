/*
 * Checks the text, number, query, language, list and platform helpers by their results alone,
 * mostly with tables whose rows pair an input with the exact output. Errors test true on failure,
 * so EXPECT_FALSE around a call means that it succeeded. Many output variables are reused or start
 * with an old value, which shows whether a failing call resets them. The interface test also
 * changes the process environment, and that change outlives the test.
 */
#include "common/tolvutils/convert.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/tolvutils/language.h"
#include "common/tolvutils/platform.h"
#include "common/tolvutils/synlist.h"
#include "tolvvekt_base.h"
#include "ziv/core/http/http.h"

using namespace common::tolvutils;

TEST(Convert, AddressesAndNativeBytes) {
  uint32_t v = 0;
  const uint8_t b[] = {1, 2, 3, 4};
  // The first byte is the lowest: 1 + 2*256 + 3*65536 + 4*16777216 = 67305985.
  ASSERT_FALSE(Ipv4ToUint32(b, v));
  EXPECT_EQ(v, 67305985u);
  auto a = Uint32ToIpv4(67305985u);  // not the inverse: gives 4.3.2.1
  EXPECT_EQ(Uint82IPIpv6Str(a), "4.3.2.1");
  // A length other than four is refused, and v is set to 0 rather than keeping the number from the
  // call above.
  EXPECT_EQ(Ipv4ToUint32(std::span<const uint8_t>(b, 3), v).Text(), "invalid ipv4");
  EXPECT_EQ(v, 0u);
  // Only the prefix of ten zero bytes and 0xff 0xff gives dotted output. The last row lacks the
  // 0xff pair, so its bytes 1, 2, 3, 4 print as the groups 102 and 304, without leading zeros.
  struct Case {
    std::array<uint8_t, 16> ip;
    const char* text;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "10.1.2.3"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:0:1::1"},  // the longer run wins
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0}, "2001::1:0:0:1:0"},  // first on a tie
      {{0x20, 0x01, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, "2001:1:0:1:0:1:0:1"},  // single zero group
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc, 0, 0, 0, 0, 0xff, 0xff}, "fe80::abc:0:0:ffff"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},
  };
  for (auto& c : cases) EXPECT_EQ(Uint82IPIpv6Str(c.ip), c.text);
  const uint8_t raw[] = {'a', 0, 'b'};
  // The expected string needs its explicit length 3, because a plain literal would end at the zero
  // byte.
  EXPECT_EQ(Uint8PtrToStr(raw, 3), std::string("a\0b", 3));
  EXPECT_EQ(Uint8PtrToStr(nullptr, 3), "");
  EXPECT_EQ(Uint8PtrToStr(raw, 0), "");
}

TEST(Convert, XmlJsonEncodeTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b", "\"a<b\"\n"},
      {"&>", "\"&>\"\n"},
      {"q\"\\", "\"q\\\"\\\\\"\n"},
      {"\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\"\n"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\"\n"},
      {"\xff" "a", "\"\\ufffda\"\n"},
      {"\xc3\xa9", "\"\xc3\xa9\"\n"},
      {"", "\"\"\n"},
  };
  for (auto& c : cases) {
    std::string out;
    EXPECT_FALSE(XmlJsonEncode(c.in, out));
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Convert, ParseQueryTable) {
  using M = std::map<std::string, std::string>;
  // For a repeated name the first value wins. A pair with a semicolon or a bad escape is dropped
  // while its neighbours stay, and the call still succeeds; a bad escape in the path, a control
  // character or a missing scheme fails it.
  struct Case {
    std::string url;
    bool ok;
    M m;
  } cases[] = {
      {"/p?a=1&b=x+y&a=2", true, {{"a", "1"}, {"b", "x y"}}},
      {"http://h/p?k=%41%2f&e=&n", true, {{"k", "A/"}, {"e", ""}, {"n", ""}}},
      {"/p?a=1;b=2&c=3", true, {{"c", "3"}}},
      {"/p?bad=%zz&ok=1", true, {{"ok", "1"}}},
      {"/p?x=1#frag?y=2", true, {{"x", "1"}}},
      {"/p", true, {}},
      {"/p?", true, {}},
      {"?&&=v", true, {{"", "v"}}},
      {"/%zz?a=1", false, {}},
      {"/p\n?a=1", false, {}},
      {":x?a=1", false, {}},
  };
  for (auto& c : cases) {
    // The old entry must be gone after each row, so the map is replaced on failure as well as on
    // success.
    M m{{"stale", "1"}};
    auto err = ParseQuery(c.url, m);
    EXPECT_EQ(!err, c.ok) << c.url;
    EXPECT_EQ(m, c.m) << c.url;
  }
}

TEST(Convert, PlaceholderBoolsListsAndClearing) {
  std::string whole, inner;
  EXPECT_TRUE(UnWrapperPlaceholder("pre <placeholder>v</placeholder> post", whole, inner));
  EXPECT_EQ(whole, "<placeholder>v</placeholder>");
  EXPECT_EQ(inner, "v");
  // Within one line the match runs from the first opening tag to the last closing tag, so the
  // inner text holds tags itself. The newline ends the search before c.
  EXPECT_TRUE(UnWrapperPlaceholder("<placeholder>a</placeholder>x<placeholder>b</placeholder>\n<placeholder>c</placeholder>", whole, inner));
  EXPECT_EQ(inner, "a</placeholder>x<placeholder>b");
  // The first opening tag has no closing tag on its own line, so the match starts at the second
  // one.
  EXPECT_TRUE(UnWrapperPlaceholder("<placeholder>a\n<placeholder></placeholder>", whole, inner));
  EXPECT_EQ(whole, "<placeholder></placeholder>");
  EXPECT_EQ(inner, "");
  EXPECT_FALSE(UnWrapperPlaceholder("<placeholder>a\n</placeholder>", whole, inner));
  EXPECT_EQ(whole, "");
  EXPECT_FALSE(UnWrapperPlaceholder("<placeholder</placeholder>", whole, inner));

  // The rows agree with a signed 64-bit number of which only the low eight bits count: 256 is
  // 0x100 and gives false, 257 is 0x101 and gives true. Text that does not convert, or overflows,
  // is false.
  struct BoolCase {
    const char* s;
    bool v;
  } bools[] = {{"true", true}, {"1", true}, {"-1", true}, {"0", false}, {"256", false}, {"257", true},
               {"TRUE", false}, {"", false}, {"x1", false}, {"+1", true}, {"-256", false},
               {"9223372036854775807", true}, {"9223372036854775808", false}, {"-9223372036854775808", false}};
  for (auto& c : bools) EXPECT_EQ(StringToBool(c.s), c.v) << c.s;

  EXPECT_TRUE(IfStringArrayContainsOneStr("b", {"a", "b"}));
  EXPECT_FALSE(IsStrArrayContains({"a", "B"}, "b"));
  EXPECT_TRUE(IsIntArrayContains({1, 2}, 2));
  EXPECT_FALSE(IsIntArrayContains({}, 2));
  EXPECT_EQ(CompressStr(" a\tb\nc\rd\fe  "), "abcde");
  EXPECT_EQ(CompressStr(""), "");
  EXPECT_TRUE(IsFileExit("/"));
  EXPECT_FALSE(IsFileExit("/nonexistent/x"));

  for (size_t n : {size_t{1}, size_t{2}, size_t{17}}) {
    std::string pw(n, 'p');
    ClearStringMemory(pw);
    // The characters are overwritten with zeros, but the string keeps its length.
    EXPECT_EQ(pw, std::string(n, '\0')) << n;
  }
  std::string empty;
  ClearStringMemory(empty);
  EXPECT_TRUE(CheckVsysEnable());
  EXPECT_TRUE(CheckPermissionByTask());
}

TEST(Language, HeadFormBodyAndCheck) {
  // The comparison starts at the first character, so the leading space in the last row already
  // leads to the default "en".
  struct Case {
    const char* header;
    const char* lang;
  } heads[] = {{"zh-CN,zh;q=0.9", "zh_CN"}, {"zh-TW", "zh_CN"}, {"en-US,en;q=0.9", "en"}, {"es-LA", "es-la"},
               {"pt-BR,pt", "pt-br"}, {"es-419", "en"}, {"", "en"}, {"EN", "en"}, {"zh-cn;q=0.9", "zh_CN"},
               {" zh-CN", "en"}};
  for (auto& c : heads) {
    ziv::core::http::Request r;
    // The empty row leaves the header out altogether instead of setting an empty one.
    if (*c.header) r.Header.Set("accept-language", c.header);
    EXPECT_EQ(GetLanguageByHead(&r), c.lang) << c.header;
  }
  EXPECT_EQ(GetLanguageByHead(nullptr), "en");
  EXPECT_EQ(SessionLanguageOr("en"), "en");
  EXPECT_EQ(SessionLanguageOr("EN"), "zh_CN");
  EXPECT_EQ(SessionLanguageOr("pt-br"), "zh_CN");
  EXPECT_EQ(SessionLanguageValue("zh"), "zh_CN");
  EXPECT_EQ(SessionLanguageValue("es-la"), "es-la");
  EXPECT_EQ(GetLanguageByJsonText(R"({"language":"en"})"), "en");
  EXPECT_EQ(GetLanguageByJsonText(R"({"language":"fr"})"), "zh_CN");
  EXPECT_EQ(GetLanguageByJsonText(R"({"language":1})"), "zh_CN");
  EXPECT_EQ(GetLanguageByJsonText(R"(["en"])"), "zh_CN");
  EXPECT_EQ(GetLanguageByJsonText("not json"), "zh_CN");
  for (auto ok : {"0", "1", "-1", "+1"}) EXPECT_FALSE(CheckLanguageField(ok)) << ok;
  EXPECT_EQ(CheckLanguageField("2").Text(), "invalid language");
  // These fail in the conversion itself, the last by overflow, and so carry another error text
  // than a number above 1.
  for (auto bad : {"", "x", "1.0", "+", "99999999999999999999"}) {
    auto err = CheckLanguageField(bad);
    EXPECT_TRUE(err) << bad;
    EXPECT_NE(err.Text(), "invalid language") << bad;
  }
}

TEST(SynList, PushRemoveByKeyAndForeignElements) {
  SynList<std::string> l, other;
  auto a = l.PushBack("x");
  l.PushBack("y");
  l.PushBack("x");
  l.PushBack("x");
  auto o = other.PushBack("z");
  EXPECT_EQ(l.Len(), 4);
  EXPECT_EQ(l.Remove(o), "z");  // an element of another list stays there
  EXPECT_EQ(other.Len(), 1);
  EXPECT_EQ(l.Remove(nullptr), std::nullopt);
  // All three "x" elements go at once, which takes the length from 4 to 1.
  l.RemoveByKey("x");
  EXPECT_EQ(l.Len(), 1);
  EXPECT_EQ(l.Remove(a), "x");  // already removed: value only
  EXPECT_EQ(l.Len(), 1);
  l.RemoveByKey("nope");
  EXPECT_EQ(l.Values(), std::list<std::string>{"y"});
  std::list<int> pl{1, 2};
  EXPECT_EQ(PopList(pl), 1);
  EXPECT_EQ(PopList(pl), 2);
  EXPECT_EQ(PopList(pl), std::nullopt);
}

TEST(Platform, LocalTimeInterfaceIndexAndAccountedRelease) {
  // Just the length is compared, since the text depends on the host's clock and time zone.
  EXPECT_EQ(UTC2LocalTime(0).size(), 19u);
  EXPECT_EQ(GetLocalTime().size(), 19u);
  setenv("IF_INTF_INDEX_MAP", "Gig0/0/1=70000,Gig0/0/2=5", 1);
  uint16_t idx = 1;
  EXPECT_FALSE(GetIfIdxByName("Gig0/0/1", idx));
  // The index is cut to 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(idx, 4464);
  EXPECT_FALSE(GetIfIdxByName("Gig0/0/2", idx));
  EXPECT_EQ(idx, 5);
  EXPECT_EQ(GetIfIdxByName("no-such-if0", idx).Text(), "getIfIndexByFullName error");
  EXPECT_EQ(idx, 0);
  // The count is compared with its value before the allocation, as other blocks may be outstanding
  // already.
  long before = tolv_mem_outstanding();
  void* p = tolv_malloc_f(8, __FILE__, __LINE__);
  EXPECT_EQ(tolv_mem_outstanding(), before + 1);
  FreeNativeMemory(p);
  EXPECT_EQ(tolv_mem_outstanding(), before);
}

TEST(Convert, MaskQuerySecretsTable) {
  // Masking runs from the first secret value to the end of the text, so the harmless language=1
  // after Token disappears too. Upper and lower case in the name make no difference.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"type=uploadCert&pkiPwd=s3cret", "type=uploadCert&pkiPwd=******"},
      {"pkiPwd=s3cret", "pkiPwd=******"},
      {"pkiPwd=", "pkiPwd=******"},
      // Decoded from "pkiPwd=Hunter2%26tail%3DSECRETPART&language=1": the rest goes with the secret.
      {"pkiPwd=Hunter2&tail=SECRETPART&language=1", "pkiPwd=******"},
      {"type=x&file=a.log&Token=abc123&language=1", "type=x&file=a.log&Token=******"},
      {"TOKEN=abc", "TOKEN=******"},
      {"a=1&newPassword=x", "a=1&newPassword=******"},
      {"a=1&userPWD=x", "a=1&userPWD=******"},
      // A name inside a value, a longer name, or a member without a value is not a secret member.
      {"a=Token=2&tokens=3&pkiPwd", "a=Token=2&tokens=3&pkiPwd"},
      {"a=1&&b=2", "a=1&&b=2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskQuerySecrets(c.in), c.out) << c.in;
}
