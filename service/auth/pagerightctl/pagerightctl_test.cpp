// The white-list table: buckets, exact and prefix entries, "*", duplicates, empty entries, letter
// case, dot segments; the statuses' lists, the heartbeat and the common exception.
#include "service/auth/pagerightctl/pagerightctl.h"

#include <gtest/gtest.h>

namespace pg = service::auth::pagerightctl;

namespace {

// One table is checked against a single list, so each URL is tried against all the entries
// together.
TEST(URLWhiteList, ExactAndPrefixEntries) {
  pg::URLWhiteList l;
  // "/login.action" is added twice to show that a duplicate does no harm, and "/a**" to show that
  // all trailing stars are stripped, leaving the prefix "/a".
  for (const char* u : {"/login.action", "/js/*", "/img*", "/x/y/z.html", "/login.action", "/a**"}) l.AddURL(u);
  struct Case {
    const char* url;
    bool in;
  } cases[] = {
      {"/login.action", true},     {"/login.action/x", false}, {"/login.actio", false},
      {"/js/app.js", true},        {"/js/", true},             {"/js//x/y.css", true},
      {"/js", false},              {"/jsx", false},            {"/img", true},
      {"/img/a.png", true},        {"/imgx", true},            {"/x/y/z.html", true},
      {"/x/y/z.htm", false},       {"/a", true},               {"/ab/c", true},
      {"/js/../x.action", false},  {"/js/./app.js", false},    {"/js/x/..", false},
      {"/js/..x/a.js", true},      {"", false},                {"/", false},
  };
  // "/js/..x/a.js" passes because a segment counts only when it is exactly "." or "..", not when
  // it merely begins with dots.
  for (const auto& c : cases) EXPECT_EQ(l.ContainsURL(c.url), c.in) << c.url;
}

// Stripping "*" leaves an empty prefix, which every string begins with, so only the dot-segment
// test can still refuse a URL.
TEST(URLWhiteList, StarAloneFitsEverythingWithoutDotSegments) {
  pg::URLWhiteList l;
  l.AddURL("*");
  EXPECT_TRUE(l.ContainsURL("/anything/at/all"));
  EXPECT_TRUE(l.ContainsURL(""));
  EXPECT_FALSE(l.ContainsURL("/a/../b"));
  pg::URLWhiteList none;
  EXPECT_FALSE(none.ContainsURL("/"));
  EXPECT_FALSE(pg::MatchUrl("", "/x"));
  // An entry without a star is left to the exact search in ContainsURL, so MatchUrl refuses even
  // an identical URL.
  EXPECT_FALSE(pg::MatchUrl("/x", "/x"));
}

TEST(PageRights, StatusListsHeartbeatAndCommonException) {
  service::auth::config::AuthServiceConfig cfg;
  // The capitals show that entries are folded at loading, and the empty entry must not make the
  // empty path allowed.
  cfg.UnLoginURL = {"/login.action", "/JS/*", "", "/img*"};
  cfg.ChallengeURLList = {"/challenge"};
  cfg.FirstLoginURL = {"/modifypwd"};
  cfg.HeartBeatURL = "/HeartBeat/";
  pg::PageRights p;
  ASSERT_FALSE(p.Load(cfg));
  EXPECT_EQ(p.AddWhiteListURL(1, "/x").Text(), "add white list on loggedin status");
  // A status that Load does not fill gets its own list on first use; status 4 below has none and
  // is refused.
  EXPECT_FALSE(p.AddWhiteListURL(7, "/seven"));
  const std::string body = R"({"getDeviceBasicData":{}})";
  struct Case {
    int status;
    const char* path;
    std::string body;
    bool allowed;
  } cases[] = {
      {0, "/login.action", "", true},   {0, "/js/app.js", "", true},  {0, "/challenge", "", false},
      {0, "/heartbeat/", "", true},     {0, "", "", false},           {0, "/", "", false},
      {2, "/modifypwd", "", true},      {2, "/login.action", "", false}, {2, "/heartbeat/", "", true},
      {3, "/challenge", "", true},      {3, "/modifypwd", "", false}, {3, "/common.html", body, true},
      {0, "/common.html", body, false}, {2, "/common.html", body, false},
      {3, "/common.html", R"({"getDeviceBasicData":{},"x":1})", false},
      {3, "/common.html", R"({"getDeviceBasicData":{},"getDeviceBasicData":{}})", false},
      {3, "/common.html", "[]", false}, {3, "/common.html", R"({"getDeviceBasicData":{}} x)", false},
      {3, "/common.html", R"({"getdevicebasicdata":{}})", false},
      {1, "/anything", "", true},       {7, "/seven", "", true},      {4, "/login.action", "", false},
  };
  // The paths are already in lower case because Allowed does not fold them. The body naming
  // "getDeviceBasicData" twice fails since members are counted with repeats, giving two.
  for (const auto& c : cases) EXPECT_EQ(p.Allowed(c.status, c.path, c.body), c.allowed) << c.status << " " << c.path;
}

}  // namespace
