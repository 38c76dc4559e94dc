// The logout's end steps on each way out of the action, the account creation's flag table and the
// console set-up script with its name check. Real sessions of the process's session manager; the test
// plays the AAA send task where a message is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/debuglog/debuglog.h"
#include "common/mesh/mesh.h"
#include "common/omsyslog/omsyslog.h"
#include "common/omsyslog/testing.h"
#include "common/rt/eventually.h"
#include "service/auth/authcallback/authcallback.h"
#include "service/auth/processreq/actions.h"
#include "service/auth/processreq/processreq.h"
#include "service/auth/processreq/testing.h"
#include "service/auth/processreq/transport.h"
#include "service/auth/userctl/userctl.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/http/testing.h"
#include "ziv/core/logs/capture.h"
#include "ziv/core/sessions/manager.h"

namespace pr = service::auth::processreq;
namespace sessions = ziv::core::sessions;
namespace ht = ziv::core::http::testing;
using common::rt::Eventually;
using sessions::SessionPtr;
using sessions::Value;
using namespace std::chrono_literals;

namespace {

// Hands out the process's one log capture. The tests ask it for the level of a line by its text,
// so a check on a log line names the whole message as the action writes it.
auto& Cap() { return ziv::core::logs::testing::Capture(); }

using common::omsyslog::testing::Records;

// The sessions the logout callback has seen. Has compares pointers, so it finds the very session
// object of the request and not one with equal values. Both sides take mu, so the callback may run
// on another thread than the test's.
struct LoggedOut {
  std::mutex mu;
  std::vector<SessionPtr> got;
  bool Has(const SessionPtr& s) {
    std::lock_guard<std::mutex> lk(mu);
    return std::find(got.begin(), got.end(), s) != got.end();
  }
};

// Set-up that runs once before the first test of the process. The session manager comes first, and
// the members are static so that tests and the captureless callback reach them without an Env
// object.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    Cap();
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
    // succeeded.
    ASSERT_FALSE(sessions::InitSession(conf, manager));
    // Operation records end up in this writer, where the logout test counts them by name and
    // fields.
    common::debuglog::SetLogChannelWriter(&records);
    common::omsyslog::InitOmsyslog();
    // The redirects and the 507 answers expected below are built from this path.
    auth.LoginPage = "/login.html";
    // The configuration is passed by address; it is a static member, so the address stays valid
    // for all tests.
    pr::KeepAuthConfig(&auth);
    service::auth::authcallback::AddLogoutCallBack(
        [](const SessionPtr& s) {
          std::lock_guard<std::mutex> lk(loggedOut.mu);
          loggedOut.got.push_back(s);
        },
        "test.recordLogout");
  }
  static inline ziv::core::config::SessionConfig conf;
  static inline sessions::SessionManagerPtr manager;
  static inline Records records;
  static inline LoggedOut loggedOut;
  static inline service::auth::config::AuthServiceConfig auth;
};
// gtest takes ownership of the environment and deletes it. The initializer registers it before
// main runs, so it is in place whatever main the test is linked with.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

using pr::testing::Online;
using pr::testing::Stored;

// One request of a browser from 10.1.1.1, with its own session or none.
struct BrowserRequest : pr::testing::BrowserRequest {
  // The request is a GET even where a test drives the challenge action; that action's form fields
  // then come from the query in the target.
  explicit BrowserRequest(bool withSession, const std::string& target = "/logout")
      : pr::testing::BrowserRequest("GET", target, withSession) {}
};

// Gives the session the values of a login and enters the user as online under the same destIndex,
// so Online(destIndex) can turn false only when something removes the entry. The srcIndex is kept
// 1000 apart (5001 gives 6001), so a message with the two indexes swapped fails the checks.
void LogIn(const SessionPtr& s, int status, uint32_t destIndex, const std::string& user) {
  s->Set("loginStatus", Value::Int(status));
  s->Set("destIndex", Value::Uint32(destIndex));
  s->Set("srcIndex", Value::Uint32(destIndex + 1000));
  s->Set("vsysID", Value::Uint32(4));
  s->Set("userName", Value::Text(user));
  s->Set("remoteIP", Value::Text("10.1.1.1"));
  s->Set("lang", Value::Text("en"));
  service::auth::userctl::AuthCtx c;
  c.DestIndex = destIndex;
  c.UserName = user;
  service::auth::userctl::AddOnlineUserCtl(c);
}

// The AAA link stands (no socket: the test takes the messages from the send queue itself).
struct LinkUp {
  // A client with just the flag set is enough, because IsMeshConnected looks at nothing else. The
  // messages stay in the send queue until the test's thread takes them.
  LinkUp() {
    auto c = common::mesh::NewClient();
    c->IsConnected.store(true);
    pr::SetAuthMeshClient(c);
  }
  // Takes the link down again at the end of a case; the "link down" case depends on this, as it
  // follows one with the link up.
  ~LinkUp() { pr::SetAuthMeshClient(nullptr); }
};

// Runs the logout through each way out and checks the same end steps after each one. A message
// goes out only for status 1 with the link up. A pending challenge (status 3) sends nothing but
// still writes the record, and only the broken link loses the redirect of a request that has a
// session.
TEST(Logout, EndStepsRunOnEveryWayOut) {
  struct Case {
    const char* name;
    bool session, linkUp;
    int status;                 // -1: no login values at all
    int64_t raised;             // the abort status the action ends with (0: none)
    bool sent, redirect, record;
  } cases[] = {
      {"logged in, the AAA service refuses", true, true, 1, 0, true, true, true},
      {"logged in, the link down", true, false, 1, 500, false, false, true},
      {"challenge pending", true, true, 3, 0, false, true, true},
      {"not logged in", true, true, -1, 0, false, true, false},
      {"no session", false, true, -1, 0, false, false, false},
  };
  // Raised before each case, so the first is 5001 with "user5001". Names and online entries of
  // different cases never meet, which lets the record count below be exactly 1.
  uint32_t index = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++index;
    const std::string user = "user" + std::to_string(index);
    BrowserRequest req(c.session);
    // A case with a status needs a session too, since LogIn writes into req.s.
    if (c.status >= 0) LogIn(req.s, c.status, index, user);
    std::unique_ptr<LinkUp> link;
    if (c.linkUp) link = std::make_unique<LinkUp>();
    // The send task: the logout record, answered with result 1.
    std::thread aaa;
    if (c.sent) {
      // The logout waits for its answer, so the AAA side has to run on a thread of its own. An
      // ASSERT that fails in here leaves only this lambda, and the 20 second limit keeps the join
      // from hanging when no message comes.
      aaa = std::thread([index] {
        auto m = pr::SendQueue().RecvFor(20s);
        ASSERT_TRUE(m);
        auto down = std::dynamic_pointer_cast<pr::AdminDownReqMsg>(*m);
        ASSERT_TRUE(down);
        EXPECT_EQ(down->DownReason, 1u);
        EXPECT_EQ(down->DestIndex, index);
        EXPECT_EQ(down->SourceIndex, index + 1000);
        EXPECT_EQ(down->VsysID, 4u);
        EXPECT_EQ(down->TransID, 0u);
        auto ack = std::make_shared<pr::AdminDownAckMsg>();
        // The answer carries no TransID: AdminDownAckMsg is delivered under its TransNumber, so
        // the request's number must be copied for the waiting logout to get it.
        ack->TransNumber = down->TransNumber;
        // The refusal leads to a warning only; the action still ends without an abort status and
        // with the redirect.
        ack->Result = 1;
        pr::produceMsg(ack);
      });
    }
    EXPECT_EQ(req.Run(&pr::Logout), c.raised);
    // Joined before any check that could leave the test, as destroying a joinable thread ends the
    // process.
    if (aaa.joinable()) aaa.join();
    // In the cases without a message this shows that none was queued; in the first case, that the
    // logout queued no second one.
    EXPECT_EQ(pr::SendQueue().TryRecv().has_value(), false);
    if (c.sent) {
      EXPECT_EQ(Cap().LevelOf("[auth] failure to logout"), "Warn");
    }
    EXPECT_FALSE(Online(index));
    // Without a stored "lang" the redirect falls back to zh_CN: "/login.html?lang=zh_CN" for the
    // session that never logged in.
    EXPECT_EQ(req.Header("Location"), c.redirect ? "/login.html?lang=" + std::string(c.status >= 0 ? "en" : "zh_CN")
                                                 : "");
    if (!c.session) {
      EXPECT_EQ(Cap().LevelOf("empty session in logout"), "Warn");
      continue;
    }
    // Logged out before it was destroyed: the destroy sends nothing more.
    EXPECT_TRUE(Env::loggedOut.Has(req.s));
    // Starts at -1 so that a read which leaves the variable alone cannot pass for the expected 0.
    // The test's own pointer keeps the session object readable after the manager has dropped it.
    int64_t status = -1;
    ASSERT_FALSE(req.s->Get("loginStatus")->ReadInt(status));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(Stored(req.s));
    EXPECT_TRUE(req.CookieExpired());
    EXPECT_EQ(req.t->GetSession(), nullptr);
    if (c.record) {
      // Polled, because the record may reach the writer after the action has returned.
      EXPECT_TRUE(Eventually([&] { return Env::records.Count("WEB_USER_LOGOUT", {user, "10.1.1.1"}) == 1; }));
    } else {
      // With no "userName" in the session there is no record to write; the logout reports that in
      // the log and goes on with its end steps.
      EXPECT_EQ(Cap().LevelOf("[auth] get username form ctx failed:nil value to key"), "Error");
      EXPECT_EQ(Cap().LevelOf("[auth] send logout log failed, err: nil value to key"), "Warn");
    }
  }
}

// Two failures of the challenge exchange, one before anything is sent and one on the answer. Both
// must end the session as well as the request, so that the client has to start again from the
// login.
TEST(SecondCertification, AFailedExchangeDestroysTheSessionAnd500) {
  struct Case {
    const char* name;
    bool values;  // the first verdict's session values are there
    bool sent;
  } cases[] = {
      {"the first verdict's values missing", false, false},
      {"an answer of another type", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserRequest req(true, "/challenge?Token=t0&verificationcode=135790");
    req.s->Set("loginStatus", Value::Int(3));
    if (c.values) {
      LogIn(req.s, 3, 6000, "admin");
      // The remaining values that the answer's record is built from. Nothing here checks the
      // number 77; the keys have to be present as Uint32.
      for (const char* k : {"taskID", "transID", "vrId", "userLevel", "transNumber"}) req.s->Set(k, Value::Uint32(77));
    }
    LinkUp link;
    std::thread aaa;
    if (c.sent) {
      aaa = std::thread([] {
        auto m = pr::SendQueue().RecvFor(20s);
        ASSERT_TRUE(m);
        auto answer = std::dynamic_pointer_cast<pr::AdminAuthenReqMsg>(*m);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Password, "135790");
        EXPECT_EQ(answer->DestIndex, 6000u);
        auto other = std::make_shared<pr::AdminDownAckMsg>();
        // Sent back as the wrong type on purpose. The wait is keyed by the request's TransID while
        // this record is keyed by its TransNumber, so the one is put into the other; otherwise the
        // answer would never reach the type check.
        other->TransNumber = answer->TransID;
        pr::produceMsg(other);
      });
    }
    EXPECT_EQ(req.Run(&pr::SecondCertification), 500);
    if (aaa.joinable()) aaa.join();
    EXPECT_FALSE(Stored(req.s));
    EXPECT_TRUE(req.CookieExpired());
    EXPECT_EQ(req.t->GetSession(), nullptr);
    // Destroying a session in this state must not queue a logout message.
    EXPECT_FALSE(pr::SendQueue().TryRecv().has_value());
  }
  // Checked after both cases: the first line belongs to the missing values, the second to the
  // answer of the wrong type.
  EXPECT_EQ(Cap().LevelOf("[auth] build auth req failed: type assert failed"), "Error");
  EXPECT_EQ(Cap().LevelOf("[auth] procSecondCertification type assert failed"), "Error");
}

// Status 1 and 3 get data, and status 2 gets neither data nor a redirect. Other statuses and a
// missing session get the 507. A bad or missing "language" gives 400 even when logged in.
TEST(HeartBeat, AnswersByLoginStatus) {
  struct Case {
    const char* name;
    const char* query;
    bool session;
    int status;  // -1: none stored
    int64_t raised;
    const char* location;
    bool data;
  } cases[] = {
      {"logged in", "?language=1", true, 1, 0, "", true},
      {"challenge pending", "?language=0", true, 3, 0, "", true},
      {"password change pending", "?language=0", true, 2, 0, "", false},
      {"not logged in", "?language=0", true, -1, 0, "/login.html", false},
      {"status 4", "?language=0", true, 4, 0, "/login.html", false},
      {"no session", "?language=0", false, -1, 0, "/login.html", false},
      {"language 2", "?language=2", true, 1, 400, "", false},
      {"no language", "", true, 1, 400, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserRequest req(c.session, std::string("/heartbeat/") + c.query);
    if (c.status >= 0) req.s->Set("loginStatus", Value::Int(c.status));
    EXPECT_EQ(req.Run(&pr::HeartBeat), c.raised);
    EXPECT_EQ(req.Header("Location"), c.location);
    if (*c.location) {
      EXPECT_EQ(req.w.status, 507);
    }
    // This member of the answer serves as the sign that heartbeat data was written; the body is
    // printed when the check fails.
    EXPECT_EQ(req.w.body.find("\"healthChecking\":\"idle\"") != std::string::npos, c.data) << req.w.body;
  }
  // A failing heartbeat callback fails the whole answer.
  service::auth::authcallback::AddHeartBeatCallBack(
      "broken", [](ziv::core::context::Transaction&, std::string&) { return common::rt::Error("broken"); });
  BrowserRequest req(true, "/heartbeat/?language=0");
  req.s->Set("loginStatus", Value::Int(1));
  EXPECT_EQ(req.Run(&pr::HeartBeat), 400);
  EXPECT_EQ(req.w.body, "");
  // The callbacks outlive this test, so the name is registered again with one that succeeds, for
  // heartbeats that run later in the process.
  service::auth::authcallback::AddHeartBeatCallBack(
      "broken", [](ziv::core::context::Transaction&, std::string& out) {
        out = "0";
        return common::rt::Error();
      });
}

TEST(KeepAlive, EmptyAnswerWithSecurityHeadersOr507WithoutSession) {
  BrowserRequest with(true, "/keepalive");
  EXPECT_EQ(with.Run(&pr::KeepAlive), 0);
  EXPECT_EQ(with.w.status, 200);
  EXPECT_EQ(with.w.body, "");
  EXPECT_NE(with.Header("X-Frame-Options"), "");
  BrowserRequest without(false, "/keepalive");
  // The 507 is written as an ordinary answer, so Run reports no abort status.
  EXPECT_EQ(without.Run(&pr::KeepAlive), 0);
  EXPECT_EQ(without.w.status, 507);
  EXPECT_EQ(without.Header("Location"), "/login.html");
}

// An absent forceChangePwd counts like true and gives 0, while an explicit false gives 1. With
// createTerminal true the result is 0x202 and 1 whatever the other flag says.
TEST(InitAccount, FlagTable) {
  const bool t = true, f = false;
  struct Case {
    const bool* force;
    const bool* terminal;
    uint32_t serviceType;
    uint8_t forceChange;
  } cases[] = {
      {nullptr, nullptr, 0x200, 0}, {&t, nullptr, 0x200, 0}, {&f, nullptr, 0x200, 1},
      {nullptr, &f, 0x200, 0},      {&f, &f, 0x200, 1},      {nullptr, &t, 0x202, 1},
      {&t, &t, 0x202, 1},           {&f, &t, 0x202, 1},
  };
  for (const auto& c : cases) {
    auto got = pr::initAccountFlags(c.force, c.terminal);
    SCOPED_TRACE(std::string("force ") + (c.force ? (*c.force ? "true" : "false") : "absent") + ", terminal " +
                 (c.terminal ? (*c.terminal ? "true" : "false") : "absent"));
    EXPECT_EQ(got.ServiceType, c.serviceType);
    EXPECT_EQ(got.IsForceChangePwd, c.forceChange);
  }
}

TEST(TerminalSetup, ScriptAndNameCheck) {
  EXPECT_EQ(pr::terminalSetupScript("admin2"),
            "return\nsystem\naaa\nlocal-user admin2 service-type http terminal\nq\nuser-interface console 0\n"
            "authentication-mode aaa\n");
  // The name is text, never a format.
  EXPECT_EQ(pr::terminalSetupScript("a%sb%n"),
            "return\nsystem\naaa\nlocal-user a%sb%n service-type http terminal\nq\nuser-interface console 0\n"
            "authentication-mode aaa\n");
  // The name is a std::string so that the case with a NUL inside keeps all 3 bytes; from a plain
  // literal it would end at "a" and pass the check. The UTF-8 case needs bytes compared as
  // unsigned, since a negative char would count as below 0x20.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"admin", true},
      {"Adm-1_x.y@z%s", true},
      {"\xE7\xAE\xA1\xE7\x90\x86", true},  // UTF-8 letters
      {"", false},
      {"a b", false},
      {"a\nundo local-user admin", false},
      {"a\r", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"\x1b[0m", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pr::isTerminalUserName(c.name), c.ok) << c.name;
}

}  // namespace
