#include "service/auth/authcallback/authcallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/capture.h"
#include "ziv/core/sessions/db/database.h"
#include "ziv/core/sessions/provider.h"
#include "ziv/core/utils/utils.h"

using namespace service::auth::authcallback;
namespace sessions = ziv::core::sessions;

using ziv::core::logs::testing::Capture;

namespace {

sessions::SessionPtr NewSession(const std::string& sid) {
  static auto* store = new std::shared_ptr<sessions::provider>(std::make_shared<sessions::provider>(
      std::make_shared<sessions::db::MemDB>(), [] { return int64_t{0}; }, std::array<int64_t, 3>{60, 600, 60}));
  return (*store)->New(sid);
}

// This process's lists are shared by the tests below, which run one after another: what a callback
// keeps outlives its test.
TEST(AuthCallBack, ListsRunInRegistrationOrderWithTheSession) {
  Capture();
  static std::mutex mu;
  static std::vector<std::string> calls;
  auto rec = [&](std::string tag) {
    return [&, tag](const SessionPtr& s) {
      std::lock_guard<std::mutex> lk(mu);
      calls.push_back(tag + ":" + (s ? s->SessionID() : "-"));
    };
  };
  AddLogoutCallBack(rec("out1"), "common/fex.CleanByUserLogout");
  AddLoginCallBack(rec("in1"), "service/auth/hsec.Login");
  AddLogoutCallBack(rec("out2"), "service/auth/hsec.Logout");
  AddLoginCallBack(nullptr, "nothing");  // an empty function is skipped when called
  EXPECT_TRUE(Capture().Has("logout call back func added: common/fex.CleanByUserLogout"));
  EXPECT_TRUE(Capture().Has("login call back fun added: service/auth/hsec.Login"));
  auto s = NewSession("S1");
  CallCallBacksOnLogin(s);
  CallCallBacksOnLogout(s);
  CallCallBacksOnLogout(nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"in1:S1", "out1:S1", "out2:S1", "out1:-", "out2:-"}));

  // Calls on many tasks while a callback is added: every call sees a whole list.
  s = NewSession("S2");  // logged in (S1 has ended)
  static std::atomic<int> seen{0};
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; ++k) {
    ts.emplace_back([&] {
      for (int n = 0; n < 200; ++n) CallCallBacksOnLogin(s);
    });
  }
  AddLoginCallBack([](const SessionPtr&) { ++seen; }, "counter");
  for (auto& t : ts) t.join();
  CallCallBacksOnLogin(s);
  EXPECT_GE(seen, 1);
}

// A login's callbacks and the ends of its session, in every order: the logout callbacks run once per
// session, after the login callbacks when both run; a login whose session has ended runs none. A script:
// L a login, O an end (a logout), l a login whose session ends (O) while its callbacks run, m a login
// while whose callbacks run a second whole login (L) and then an end (O); each call's result is '+'
// (true) or '-'.
TEST(AuthCallBack, LogoutCallbacksRunOncePerSessionEnd) {
  Capture();
  static std::mutex mu;
  static std::map<const sessions::Session*, std::string> calls;  // per session: 'i' a login callback, 'o' a logout one
  auto rec = [](char c) {
    return [c](const SessionPtr& s) {
      std::lock_guard<std::mutex> lk(mu);
      if (s) calls[s.get()] += c;
    };
  };
  thread_local std::function<void(const SessionPtr&)> during;  // run by the next login callbacks, once
  AddLoginCallBack([](const SessionPtr& s) {
    if (auto fn = std::exchange(during, nullptr)) fn(s);
  }, "test.during");
  AddLoginCallBack(rec('i'), "test.login");
  AddLogoutCallBack(rec('o'), "test.logout");
  const struct {
    const char* script;
    const char* results;
    const char* calls;
  } cases[] = {
      {"LOO", "++-", "io"},    // one login, ended twice
      {"OLO", "+--", "o"},     // ended before the login
      {"lO", "---", "io"},     // ended while the login callbacks ran: the login runs the logout ones after
      {"LlO", "+---", "iio"},  // the same for a second login of a logged-in session
      {"LLO", "+++", "iio"},   // a second login, then the end
      {"LOL", "++-", "io"},    // no login after the end
      // The end waits for the first login's set-up: its logout callbacks come last, and the first login
      // is not made.
      {"m", "+--", "iio"},
      {"LmO", "++---", "iiio"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto s = NewSession("once" + std::to_string(++n));
    std::string results;
    auto mark = [&](bool r) { results += r ? '+' : '-'; };
    for (const char* op = c.script; *op; ++op) {
      if (*op == 'O') {
        mark(CallCallBacksOnLogout(s));
        continue;
      }
      if (*op == 'l') during = [&](const SessionPtr& x) { mark(CallCallBacksOnLogout(x)); };
      if (*op == 'm') {
        during = [&](const SessionPtr& x) {
          mark(CallCallBacksOnLogin(x));
          mark(CallCallBacksOnLogout(x));
        };
      }
      const bool made = CallCallBacksOnLogin(s);
      mark(made);
    }
    EXPECT_EQ(results, c.results);
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(calls[s.get()], c.calls);
  }
  // Ends on many tasks at once: one of them runs the logout callbacks.
  auto s = NewSession("many");
  ASSERT_TRUE(CallCallBacksOnLogin(s));
  std::atomic<int> ran{0};
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; ++k) ts.emplace_back([&] { ran += CallCallBacksOnLogout(s); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ran, 1);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(calls[s.get()], "io");
}

TEST(AuthCallBack, HeartBeatDataByteForByte) {
  Capture();
  auto s = NewSession("0123456789abcdefghijklmnopqrstuv");
  auto t = ziv::core::context::NewTransaction();
  t->SetSession(s);
  std::string out;
  ASSERT_FALSE(GetHeartBeatData(*t, out));
  EXPECT_EQ(out,
            "{\"healthChecking\":\"idle\",\n"
            "\"upgrade\":{\n\t    \"av\": \"\",\n\t    \"ips\": \"\",\n\t    \"sa\": \"\",\n\t    \"engine\": \"\"\n\t  }}");
  // The session id is masked.
  EXPECT_TRUE(Capture().Has("[heartbeatcallback] begin to get data, sessionId: " +
                            ziv::core::utils::Anonymize("0123456789abcdefghijklmnopqrstuv")));
  EXPECT_TRUE(Capture().Has("[heartbeatcallback] call heartbeat finished: upgrade"));

  // A callback is given the heartbeat's request, with its session.
  AddHeartBeatCallBack("commit", [s](ziv::core::context::Transaction& req, std::string& json) {
    EXPECT_EQ(req.GetSession(), s);
    json = R"({"state":1})";
    return common::rt::Error();
  });
  ASSERT_FALSE(GetHeartBeatData(*t, out));
  EXPECT_EQ(out.substr(0, 27), "{\"commit\":{\"state\":1},\n\"hea");

  AddHeartBeatCallBack("commit", [](ziv::core::context::Transaction&, std::string&) { return common::rt::Error("db down"); });
  out = "stale";
  auto err = GetHeartBeatData(*t, out);
  EXPECT_EQ(err.Text(), "db down");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(Capture().Has("[heartbeatcallback] call heartbeat call back failed: commit"));
}

}  // namespace
