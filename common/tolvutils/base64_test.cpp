#include "common/tolvutils/base64.h"

#include <gtest/gtest.h>

using common::tolvutils::Base64StdDecode;
using common::tolvutils::Base64StdEncode;

TEST(Base64, EncodingPadsAndDecodesBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"}, {std::string("\0\x89PNG", 5), "AIlQTkc="}};
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Base64StdEncode(in), want);
    std::string back;
    EXPECT_TRUE(Base64StdDecode(want, back));
    EXPECT_EQ(back, in);
  }
}

TEST(Base64, StandardPaddedDecoding) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;  // with ok false: the bytes decoded before the fault
  } cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"Zm9vYmFy", true, "foobar"},
      {"V2FybmluZw==", true, "Warning"},
      {"5rWL6K+V", true, "\xe6\xb5\x8b\xe8\xaf\x95"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"Zm9v\r\nYmFy\n", true, "foobar"},  // line breaks are skipped
      {"Zm9vYg", false, "foo"},              // a group cut short
      {"Zm9vYmFy!", false, "foobar"},        // not of the alphabet
      {"Zm9v!mFy", false, "foo"},
      {"Zm9vYm-y", false, "foo"},            // the URL alphabet is another one
      {"Zg==Zm9v", false, "f"},              // text after the padding
      {"Z===", false, ""},
      {"====", false, ""},
      {"Zm=v", false, ""},
      {"Zm9v ", false, "foo"},
  };
  for (const auto& k : cases) {
    std::string out = "stale";
    EXPECT_EQ(Base64StdDecode(k.in, out), k.ok) << k.in;
    EXPECT_EQ(out, k.out) << k.in;
  }
}
