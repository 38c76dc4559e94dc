#include <gtest/gtest.h>

#include <optional>

#include "service/auth/processreq/login.h"
#include "service/auth/processreq/result.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/http/testing.h"
#include "ziv/core/logs/capture.h"

using namespace service::auth::processreq;
using service::auth::config::LoginPermissionRule;

// Who may log in: by level, or by user group for level 65535; white lists win over black lists.
TEST(LoginPermission, Rule) {
  LoginPermissionRule white{true, {"3"}, {"12"}, true, {"3"}, {"12"}};
  LoginPermissionRule whiteEmpty{true, {}, {}, false, {}, {}};
  LoginPermissionRule levelOnly{true, {"12"}, {}, false, {}, {}};
  LoginPermissionRule black{false, {"3"}, {"12"}, true, {"1"}, {"7"}};
  LoginPermissionRule none{false, {}, {}, false, {"3"}, {"12"}};
  struct Case {
    const LoginPermissionRule* rule;
    uint32_t level, ug;
    bool permitted;
  } cases[] = {
      {&white, 3, 99, true},       {&white, 2, 12, false},     {&white, 65535, 12, true},
      {&white, 65535, 3, false},   {&whiteEmpty, 3, 1, false}, {&whiteEmpty, 65535, 1, false},
      {&levelOnly, 65535, 12, false},  // the level list is not consulted for a group
      {&levelOnly, 12, 0, true},   {&black, 1, 0, false},      {&black, 3, 7, true},
      {&black, 65535, 7, false},   {&black, 65535, 1, true},   {&none, 3, 12, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permitLogin(*c.rule, c.level, c.ug), c.permitted) << c.level << "/" << c.ug;
  }
}

TEST(FailReasons, TextsAndLockOutCount) {
  struct Case {
    uint32_t reason;
    const char* text;
    bool counts;
  } cases[] = {
      {130, "Incorrect username or password", true}, {132, "Incorrect username or password", true},
      {133, "Incorrect username or password", true}, {147, "Incorrect username or password", true},
      {148, "Incorrect username or password", true}, {136, "Account is being locked", false},
      {519, "Account is being locked", false},       {1006, "Admin ip binding check fail", true},
      {0xFFFFFFFE, "No permission", false},          {0xFFFFFFFD, "Challenge check fail", true},
      {9999, "Other reason", false},                 {0, "Other reason", false},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(FailReasonText(c.reason), c.text) << c.reason;
    EXPECT_EQ(FailReasonCounts(c.reason), c.counts) << c.reason;
  }
}

TEST(LoginData, AllFourMembersInOrder) {
  EXPECT_EQ(LoginDataJson({}), R"({"kroyToken":"","pwdChange":0,"code":"","message":""})");
  EXPECT_EQ(LoginDataJson({"t<k>", 2, "308", "m"}), R"({"kroyToken":"t\u003ck\u003e","pwdChange":2,"code":"308","message":"m"})");
}

// One pre-login record per address in 60 s; an empty address never; beyond 2048 addresses in the
// window every record is allowed without being remembered.
TEST(PreLoginLog, OnePerAddressPerMinute) {
  int64_t now = 1000;
  PreLoginLogTable t([&] { return now; });
  EXPECT_FALSE(t.canRecord(""));
  EXPECT_TRUE(t.canRecord("10.0.0.1"));
  EXPECT_FALSE(t.canRecord("10.0.0.1"));
  EXPECT_TRUE(t.canRecord("10.0.0.2"));
  now += 60;
  EXPECT_FALSE(t.canRecord("10.0.0.1"));  // 60 s is not more than 60 s
  now += 1;
  EXPECT_TRUE(t.canRecord("10.0.0.1"));
  EXPECT_EQ(t.Size(), 1u);  // 10.0.0.2 aged out of the table
}

TEST(PreLoginLog, FullTableAllowsEveryRecord) {
  int64_t now = 1000;
  PreLoginLogTable t([&] { return now; });
  for (int i = 0; i < 2049; ++i) ASSERT_TRUE(t.canRecord("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
  EXPECT_EQ(t.Size(), 2049u);  // the 2049th still found room: the table was not yet over 2048
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(t.canRecord("10.1.0.0"));  // already recorded, yet allowed
    EXPECT_TRUE(t.canRecord("172.16.0.1"));
  }
  EXPECT_EQ(t.Size(), 2049u);
  now += 61;
  EXPECT_TRUE(t.canRecord("10.1.0.0"));
  EXPECT_EQ(t.Size(), 1u);
  EXPECT_FALSE(t.canRecord("10.1.0.0"));
}

// The reader of one login input: a body that is no JSON object, and a member missing or of another
// kind, give nothing, each with its own line.
TEST(LoginInput, BaseReaderTellsWhyItGivesNothing) {
  auto& log = ziv::core::logs::testing::Capture();
  struct Case {
    const char* body;
    std::optional<std::string> want;
    const char* line;
  } cases[] = {
      {R"({"language":"en"})", "en", nullptr},
      {R"({"username":"admin"})", std::nullopt, "req body input can not get language"},
      {R"({"language":1})", std::nullopt, "req body input can not get language"},
      {R"(["language"])", std::nullopt, "get login input error err body is not a JSON object"},
      {"language=en", std::nullopt, "get login input error err body is not a JSON object"},
  };
  for (const auto& c : cases) {
    log.Clear();
    ziv::core::http::testing::TestRequest r("POST", "/login", c.body);
    ziv::core::http::testing::RecordingWriter w;
    ziv::core::config::WebConfig conf;
    auto t = ziv::core::context::NewTransaction();
    t->Init(w, r.req, conf);
    t->Input.RequestBody = c.body;
    EXPECT_EQ(getBaseLoginInput(*t, "language"), c.want) << c.body;
    if (c.line) {
      EXPECT_EQ(log.LevelOf(c.line), "Error") << c.body;
    } else {
      EXPECT_FALSE(log.Has("req body input can not get language")) << c.body;
    }
    EXPECT_EQ(GetLanguage(*t), c.want.value_or("zh_CN")) << c.body;
  }
}
