// Whole logins through the login action, with real sessions of the process's session manager (sessions
// not logged in counted per client address), the online list and the logout of destroyed sessions.
// The test plays the AAA service: it answers through the send-and-wait hook. What races a login is
// forced at a log line the login writes on its way.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/debuglog/debuglog.h"
#include "common/mesh/mesh.h"
#include "common/omsyslog/omsyslog.h"
#include "common/omsyslog/testing.h"
#include "common/rt/eventually.h"
#include "common/tolvutils/ctx_values.h"
#include "service/auth/authcallback/authcallback.h"
#include "service/auth/processreq/login.h"
#include "service/auth/processreq/processreq.h"
#include "service/auth/processreq/testing.h"
#include "service/auth/processreq/transport.h"
#include "service/auth/userctl/userctl.h"
#include "ziv/conn_record.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/http/testing.h"
#include "ziv/core/logs/capture.h"
#include "ziv/core/sessions/manager.h"

namespace pr = service::auth::processreq;
namespace sessions = ziv::core::sessions;
namespace ht = ziv::core::http::testing;
using common::rt::Eventually;
using sessions::SessionPtr;
using namespace std::chrono_literals;

namespace {

auto& Cap() { return ziv::core::logs::testing::Capture(); }

// The authentication service's part of the destroy announcements.
struct AuthListener : sessions::SessionDestroyListener {
  void HandleSessionDestroyEvent(const SessionPtr& s) override { pr::OnSessionDestroy(s); }
};

// The AAA service: every login passes with the index it is given; logouts are kept.
struct Aaa {
  std::mutex mu;
  uint32_t nextIndex = 0;  // the AAA service's index of the next login
  std::vector<uint32_t> loggedOut;
  common::rt::Error Answer(const pr::AuthMsgPtr& m, pr::AuthMsgPtr* answer) {
    std::lock_guard<std::mutex> lk(mu);
    if (auto req = std::dynamic_pointer_cast<pr::AdminAuthenReqMsg>(m)) {
      auto ack = std::make_shared<pr::AdminAuthenAckMsg>();
      ack->TransID = req->TransID;
      ack->TransNumber = req->TransNumber;
      ack->DestIndex = req->SourceIndex;
      ack->SourceIndex = nextIndex;
      ack->UserName = req->UserName;
      ack->UserLevel = 3;
      ack->UserGroupID = 1;
      ack->AuthenMethod = 2;
      *answer = ack;
    } else if (auto down = std::dynamic_pointer_cast<pr::AdminDownReqMsg>(m)) {
      loggedOut.push_back(down->DestIndex);
      auto ack = std::make_shared<pr::AdminDownAckMsg>();
      ack->TransNumber = down->TransNumber;
      *answer = ack;
    }
    return {};
  }
  // The AAA indexes logged out since the last call.
  std::vector<uint32_t> LoggedOut() {
    std::lock_guard<std::mutex> lk(mu);
    return std::exchange(loggedOut, {});
  }
};

// The sessions the login callbacks recorded and the logout callbacks have not taken back (as the
// host-security records keep them), and how often the logout callbacks ran for each (as a count of
// the administrators online would).
struct Recorded {
  std::mutex mu;
  std::vector<SessionPtr> in;
  std::map<const sessions::Session*, int> logouts;
  void Login(const SessionPtr& s) {
    std::lock_guard<std::mutex> lk(mu);
    in.push_back(s);
  }
  void Logout(const SessionPtr& s) {
    std::lock_guard<std::mutex> lk(mu);
    std::erase(in, s);
    ++logouts[s.get()];
  }
  bool Has(const SessionPtr& s) {
    std::lock_guard<std::mutex> lk(mu);
    return std::find(in.begin(), in.end(), s) != in.end();
  }
  int Logouts(const SessionPtr& s) {
    std::lock_guard<std::mutex> lk(mu);
    return logouts[s.get()];
  }
};

std::string ClientAddress(const ziv::core::http::Request& r) {
  std::string ip, port, vpn;
  ziv::GetClientIp(r, ip, port, vpn);
  return ip;
}

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    Cap();
    ASSERT_FALSE(sessions::InitSession(conf, manager, &ClientAddress));
    manager->OnDestroyListener(&listener);
    common::debuglog::SetLogChannelWriter(&records);
    common::omsyslog::InitOmsyslog();
    auth.LoginPage = "/login.html";
    auth.LoginURL = "/login";
    pr::KeepAuthConfig(&auth);
    service::auth::userctl::InitUserCtl(&auth);
    pr::InitBeforeLoginChecks();
    auto link = common::mesh::NewClient();
    link->IsConnected.store(true);  // no socket: nothing is sent on it
    pr::SetAuthMeshClient(link);
    pr::ProcAuthMsgByTransIdHook() = [](const pr::AuthMsgPtr& m, pr::Duration, pr::AuthMsgPtr* answer) {
      return aaa.Answer(m, answer);
    };
    // The first login callback runs what a test put there, once; the recording ones come after it.
    service::auth::authcallback::AddLoginCallBack(
        [](const SessionPtr&) {
          if (auto fn = std::exchange(atLoginCallbacks, nullptr)) fn();
        },
        "test.atLoginCallbacks");
    service::auth::authcallback::AddLoginCallBack([](const SessionPtr& s) { recorded.Login(s); }, "test.recordLogin");
    service::auth::authcallback::AddLogoutCallBack([](const SessionPtr& s) { recorded.Logout(s); }, "test.recordLogout");
  }
  static inline std::function<void()> atLoginCallbacks;  // the login's thread only
  static inline Recorded recorded;
  static inline ziv::core::config::SessionConfig conf;
  static inline sessions::SessionManagerPtr manager;
  static inline AuthListener listener;
  static inline common::omsyslog::testing::Records records;
  static inline service::auth::config::AuthServiceConfig auth;
  static inline Aaa aaa;
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

using pr::testing::BrowserRequest;
using pr::testing::Online;
using pr::testing::Stored;

int LoginStatus(const SessionPtr& s) {
  int status = 0;
  return common::tolvutils::GetValFromSession(s.get(), "loginStatus", &status) ? -1 : status;
}

void WaitAnnouncersIdle() {
  EXPECT_TRUE(Eventually([] { return common::rt::RunningTasks()["DestroySession"] == 0; }));
}

// Runs fn the first time a log line contains `line`, on the thread that writes it.
struct AtLine {
  AtLine(std::string line, std::function<void()> fn) {
    Cap().OnLine([line = std::move(line), fn = std::move(fn), done = false](const std::string& m) mutable {
      if (done || m.find(line) == std::string::npos) return;
      done = true;
      fn();
    });
  }
  ~AtLine() { Cap().OnLine(nullptr); }
};

// A login's session is taken by the login from before the AAA request until it is logged in: the
// rule that ends the oldest session not logged in of an address (a flood of new visitors from it)
// passes it by however the two meet, and ends the next one. The login completes: one online entry,
// one "LOGINSUCC", no logout at the AAA service; when the session ends later, the AAA service is told
// and the entry goes.
TEST(LoginRace, AnAddressFullOfNewSessionsNeverEndsALoginOnItsWay) {
  const char* lines[] = {
      "[auth] recv auth ack data detail: Result 0",  // the verdict is in
      "renew sessionId=",                            // the session has its new id
      "[auth] login success ugId=",                  // its attributes are being written
  };
  uint32_t index = 7000;
  int address = 0;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    ++index;
    const std::string ip = "10.2.0." + std::to_string(++address);
    Env::aaa.nextIndex = index;
    BrowserRequest login("POST", "/login", true, ip);
    login.t->Input.RequestBody = R"({"username":"admin","password":"secret"})";
    std::vector<SessionPtr> others;
    for (size_t i = 1; i < sessions::kAnonymousPerAddress; ++i) others.push_back(BrowserRequest("GET", "/x", true, ip).s);
    int64_t raised = 0;
    {
      AtLine at(line, [&] { others.push_back(BrowserRequest("GET", "/x", true, ip).s); });
      raised = login.Run(&pr::Login);
    }
    WaitAnnouncersIdle();
    EXPECT_EQ(raised, 0);
    EXPECT_NE(login.w.body.find(R"("code":"")"), std::string::npos) << login.w.body;
    EXPECT_TRUE(Stored(login.s));
    EXPECT_EQ(login.s->GetState(), sessions::kStateLogin);
    EXPECT_EQ(LoginStatus(login.s), 1);
    EXPECT_TRUE(Online(index));
    EXPECT_EQ(service::auth::userctl::ProcessOnlineList().Reserved(), 0u);
    EXPECT_TRUE(Eventually([&] { return Env::records.Count("LOGINSUCC", {"admin", ip}) == 1; }));
    EXPECT_EQ(Env::aaa.LoggedOut(), std::vector<uint32_t>{});
    if (auto queued = pr::LogoutQueue().TryRecv()) ADD_FAILURE() << "logout of " << (*queued)->DestIndex << " queued";
    EXPECT_FALSE(Stored(others[0]));  // the next oldest made the room
    // The end of the session logs the administrator out at the AAA service and frees the entry.
    ht::RecordingWriter w;
    Env::manager->Destroy(w, login.r.req);
    auto down = pr::LogoutQueue().RecvFor(20s);
    EXPECT_TRUE(down && (*down)->DestIndex == index);
    EXPECT_FALSE(Online(index));
    WaitAnnouncersIdle();
    EXPECT_EQ(Env::recorded.Logouts(login.s), 1);
    EXPECT_FALSE(Env::recorded.Has(login.s));
  }
}

// The end of a login's session while the login completes (its online entry made, its login callbacks
// running): the AAA service's forced logout, or the session destroyed (a logout of it, its ageing). The
// login ends with its session: it gives its entry back and is answered 500. The logout callbacks run
// once, after the login callbacks, so that nothing they recorded stays; the forced logout releases the
// session silently.
TEST(LoginRace, ASessionEndDuringTheLoginRunsTheLogoutCallbacksOnce) {
  enum class End { kForcedLogout, kDestroy };
  const struct {
    End end;
    const char* name;
    uint32_t index;
    const char* ip;
  } cases[] = {
      {End::kForcedLogout, "forced logout", 7100, "10.2.1.1"},
      {End::kDestroy, "destroyed", 7101, "10.2.1.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env::aaa.nextIndex = c.index;
    BrowserRequest login("POST", "/login", true, c.ip);
    login.t->Input.RequestBody = R"({"username":"admin","password":"secret"})";
    Env::atLoginCallbacks = [&] {
      if (c.end == End::kForcedLogout) {
        auto* cut = new Nac_AdminDownReqMsg_struct{};
        cut->source_index = c.index;
        cut->down_reason = 3;
        pr::onRecvAuthenCutMsg(cut);
      } else {
        ht::RecordingWriter w;
        Env::manager->Destroy(w, login.r.req);  // the request names the session's new id
      }
    };
    EXPECT_EQ(login.Run(&pr::Login), 500);
    EXPECT_FALSE(Env::atLoginCallbacks);
    WaitAnnouncersIdle();
    EXPECT_EQ(Env::recorded.Logouts(login.s), 1);
    EXPECT_FALSE(Env::recorded.Has(login.s));
    EXPECT_FALSE(Online(c.index));
    EXPECT_EQ(service::auth::userctl::ProcessOnlineList().Reserved(), 0u);
    // (Recorded before the login callbacks ran; the record is out before the next row.)
    EXPECT_TRUE(Eventually([&] { return Env::records.Count("LOGINSUCC", {"admin", c.ip}) == 1; }));
    if (c.end == End::kForcedLogout) {
      EXPECT_TRUE(login.s->MarkedForRemoval());
      EXPECT_TRUE(Eventually([&] { return Env::records.Count("CUTDOWN", {"admin", c.ip}) == 1; }));
      if (auto queued = pr::LogoutQueue().TryRecv()) ADD_FAILURE() << "logout of " << (*queued)->DestIndex << " queued";
    } else {
      EXPECT_FALSE(Stored(login.s));
      // The destroy event tells the AAA service too.
      auto down = pr::LogoutQueue().TryRecv();
      EXPECT_TRUE(down && (*down)->DestIndex == c.index);
    }
    EXPECT_EQ(Env::aaa.LoggedOut(), std::vector<uint32_t>{c.index});  // told again, as after any failed pass
  }
}

}  // namespace
