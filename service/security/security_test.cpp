#include <gtest/gtest.h>

#include "service/security/security_service.h"

using namespace service::security;
using common::rt::Error;

namespace {

SecurityServiceConfig Config() {
  SecurityServiceConfig c;
  c.TokenCheckExceptUrl = {"/*.js", "/login", "^/Static/", "/captche/"};
  c.HitWhiteListButNeedCheck = {"/COMMON.html", "/submitconfig.html"};
  c.CommonReqUrl = "/Common.html";
  c.CommonException = "getPreLoginData";
  return c;
}

}  // namespace

// The exemptions from the token check: "*." entries anchored at the end, others anywhere; the
// paths that always need the token, with the one-member body exception on CommonReqUrl. Paths
// arrive lower-cased; configured paths and expressions ignore letter case.
TEST(TokenWhiteList, Exemptions) {
  tokenWhiteList w;
  ASSERT_FALSE(w.init(Config()));
  struct Case {
    const char* path;
    const char* body;
    bool exempt;
  } cases[] = {
      {"/app/main.js", "", true},
      {"/app/main.json", "", false},       // anchored: .json is not .js
      {"/user/login/x", "", true},          // anywhere in the path
      {"/static/a.png", "", true},          // an expression's letter case does not matter
      {"/x/static/a.png", "", false},
      {"/captche/", "", true},
      {"/other", "", false},
      {"/common.html", R"({"getPreLoginData":{}})", true},
      {"/common.html", R"({"getPreLoginData":{},"x":1})", false},
      {"/common.html", R"({"other":{}})", false},
      {"/common.html", R"(["getPreLoginData"])", false},
      {"/common.html", "getPreLoginData=1", false},
      {"/common.html", "", false},
      {"/submitconfig.html", R"({"getPreLoginData":{}})", false},  // another must-check path
  };
  for (const auto& c : cases) EXPECT_EQ(w.isException(c.path, c.body), c.exempt) << c.path << " " << c.body;
}

TEST(TokenWhiteList, MustCheckPathIsNeverExemptedByAnExpression) {
  SecurityServiceConfig c = Config();
  c.TokenCheckExceptUrl.push_back("\\.html");
  tokenWhiteList w;
  ASSERT_FALSE(w.init(c));
  EXPECT_TRUE(w.isException("/index.html", ""));
  EXPECT_FALSE(w.isException("/submitconfig.html", ""));
  EXPECT_FALSE(w.isException("/common.html", "{}"));
}

// A list answers as one expression what its entries would answer one by one: anchors, alternatives
// and groups of an entry stay its own; an entry with "\Q" keeps the list entry by entry.
TEST(CompileList, AListMatchesAsItsEntriesWould) {
  const std::vector<std::vector<std::string>> lists = {
      {"^/a$", "b|c$", "(x)(y)"},
      {"/*.js", "^/Static/", "/a+b?"},
      {"\\Qa|b", "^/z"},
      {"^/only"},
  };
  const char* paths[] = {"/a", "/a/", "xb", "/c", "/c/", "xy", "x", "/app/main.js", "/app/main.json", "/static/1",
                         "/x/static/", "/aab", "a|b", "a", "/z", "/y/z", "/only", "/onl", ""};
  for (const auto& entries : lists) {
    RegexList plain, stars;
    ASSERT_FALSE(CompileList(entries, "L", plain, &stars));
    EXPECT_EQ(plain.any != nullptr, plain.size() > 1 && entries[0] != "\\Qa|b") << entries[0];
    for (const char* p : paths) {
      bool want = false;
      for (const auto* l : {&plain, &stars})
        for (const auto& re : l->items) want = want || RE2::PartialMatch(p, *re);
      EXPECT_EQ(MatchAny(stars, p) || MatchAny(plain, p), want) << entries[0] << " on " << p;
    }
  }
}

// Answers are kept per thread by list and path: a list rebuilt in the place of another answers for
// itself, and many distinct paths (more than are kept, some longer than any kept one) keep answering
// as the entries would, the second time round too.
TEST(CompileList, KeptAnswersBelongToTheirListAndPath) {
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) paths.push_back("/p" + std::to_string(i) + (i % 7 == 0 ? std::string(100, 'x') : ""));
  for (int round = 0; round < 4; ++round) {
    if (round == 2) paths.resize(10);  // all kept: the next list finds the answers of the one before
    RegexList l;
    ASSERT_FALSE(CompileList({round % 2 ? "[13579]$" : "[02468]$", "^/p1"}, "L", l, nullptr));
    for (int pass = 0; pass < 2; ++pass)
      for (const auto& p : paths) {
        const bool want = RE2::PartialMatch(p, *l.items[0]) || RE2::PartialMatch(p, *l.items[1]);
        ASSERT_EQ(MatchAny(l, p), want) << round << " " << p;
      }
  }
}

TEST(CompileList, BadExpressionNamesListAndEntry) {
  RegexList plain, stars;
  Error err = CompileList({"/ok", "/bad(", "/never"}, "TokenCheckExceptUrl", plain, &stars);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("TokenCheckExceptUrl"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("\"/bad(\""), std::string::npos) << err.Text();
  SecurityServiceConfig c;
  c.TokenCheckExceptUrl = {"[z-a]"};
  tokenWhiteList w;
  EXPECT_TRUE(w.init(c));
}

// The Referer rule, by Referer, Host and whether the path is excepted.
TEST(Referer, Rule) {
  struct Case {
    const char* referer;
    const char* host;
    bool excepted;
    ReferVerdict want;
  } cases[] = {
      {"https://dev:8443/page.html", "dev:8443", false, ReferVerdict::kPass},
      {"https://dev:8443", "dev:8443", false, ReferVerdict::kPass},
      {"https://dev/page", "dev:8443", false, ReferVerdict::kForeignHost},  // the port must be the same
      {"https://dev:443/page", "dev:8443", false, ReferVerdict::kForeignHost},
      {"https://Dev/page", "dev", false, ReferVerdict::kForeignHost},       // byte for byte
      {"https://evil.example/dev", "dev", true, ReferVerdict::kForeignHost},  // excepted paths are checked too
      {"dev/page", "dev", false, ReferVerdict::kMalformed},
      {"dev/page", "dev", true, ReferVerdict::kMalformed},
      {"https://dev/x", "", false, ReferVerdict::kForeignHost},
      {"//", "", false, ReferVerdict::kForeignHost},                        // an empty Host never matches
      {"", "dev", false, ReferVerdict::kEmptyNotExcepted},
      {"", "dev", true, ReferVerdict::kPass},
      {"a//dev//evil/x", "dev", false, ReferVerdict::kPass},                // the piece after the first "//"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckReferer(c.referer, c.host, c.excepted), c.want) << c.referer << " / " << c.host;
  }
  std::string host;
  EXPECT_EQ(getHostFromReferer("http:/x", host).Text(), "url format error");
  EXPECT_FALSE(getHostFromReferer("http://[::1]:80/a", host));
  EXPECT_EQ(host, "[::1]:80");
}
