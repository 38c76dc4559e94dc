// Forced logouts, the logout of destroyed sessions and the request builders, with real sessions of
// the process's session manager. No AAA service: the test plays the send task where it needs one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/debuglog/debuglog.h"
#include "common/omsyslog/omsyslog.h"
#include "common/omsyslog/testing.h"
#include "common/rt/eventually.h"
#include "common/rt/go.h"
#include "service/auth/authcallback/authcallback.h"
#include "service/auth/processreq/testing.h"
#include "service/auth/processreq/transport.h"
#include "service/auth/userctl/userctl.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/http/testing.h"
#include "ziv/core/logs/capture.h"
#include "ziv/core/sessions/manager.h"
#include "ziv/core/utils/random.h"
#include "ziv/core/utils/utils.h"

namespace pr = service::auth::processreq;
namespace sessions = ziv::core::sessions;
namespace ht = ziv::core::http::testing;
using common::rt::Eventually;
using sessions::SessionPtr;
using sessions::Value;
using namespace std::chrono_literals;

namespace {

auto& Cap() { return ziv::core::logs::testing::Capture(); }

using common::omsyslog::testing::Records;

// Sessions whose logout callbacks ran, and sessions announced as destroyed.
struct Seen : sessions::SessionDestroyListener {
  // Guards both lists, since destroy events arrive from tasks of their own while a test reads.
  std::mutex mu;
  std::vector<SessionPtr> loggedOut, destroyed;
  void HandleSessionDestroyEvent(const SessionPtr& s) override {
    std::lock_guard<std::mutex> lk(mu);
    destroyed.push_back(s);
  }
  bool LoggedOut(const SessionPtr& s) {
    std::lock_guard<std::mutex> lk(mu);
    return std::find(loggedOut.begin(), loggedOut.end(), s) != loggedOut.end();
  }
  size_t Destroyed() {
    std::lock_guard<std::mutex> lk(mu);
    return destroyed.size();
  }
};

// Sets up the process-wide parts once for all tests: the session manager, the destroy listener,
// the log writer and one logout callback. The tests therefore share sessions, queues and records,
// and keep apart by using index ranges of their own (7000s, 8000s, 9000s).
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    Cap();
    // Room for all tests in one manager: the queue test alone creates 202 sessions.
    conf.SessionMaxNum = 4000;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE and EXPECT_FALSE on a
    // call mean that it succeeded.
    ASSERT_FALSE(sessions::InitSession(conf, manager));
    manager->OnDestroyListener(&seen);
    common::debuglog::SetLogChannelWriter(&records);
    common::omsyslog::InitOmsyslog();
    service::auth::authcallback::AddLogoutCallBack(
        [](const SessionPtr& s) {
          std::lock_guard<std::mutex> lk(seen.mu);
          seen.loggedOut.push_back(s);
        },
        "test.recordLogout");
  }
  // Static, because the helpers reach them without an Env object and because the manager and the
  // log channel are given the addresses of seen and records.
  static inline ziv::core::config::SessionConfig conf;
  static inline sessions::SessionManagerPtr manager;
  static inline Seen seen;
  static inline Records records;
};
// Registered while statics are initialised, before the tests run. gtest takes ownership of the
// Env, so nothing here deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Goes through the manager's Start as a request would, so the session is stored there and a forced
// logout can find it by visiting.
SessionPtr NewSession() {
  ht::TestRequest r("GET", "/x");
  ht::RecordingWriter w;
  SessionPtr s;
  EXPECT_FALSE(Env::manager->Start(w, r.req, s));
  return s;
}

// A logged-in session as the login leaves it.
SessionPtr LoggedIn(uint32_t destIndex, uint32_t srcIndex, const std::string& user = "admin",
                    const std::string& ip = "10.1.1.1") {
  SessionPtr s = NewSession();
  // The value types count as much as the values: "loginStatus" has to be an Int and the indexes
  // Uint32. Cases below store another type to show that such a session is passed over.
  s->Set("loginStatus", Value::Int(1));
  s->Set("destIndex", Value::Uint32(destIndex));
  s->Set("srcIndex", Value::Uint32(srcIndex));
  s->Set("vsysID", Value::Uint32(2));
  s->Set("userName", Value::Text(user));
  s->Set("remoteIP", Value::Text(ip));
  s->Set("sourceIp", Value::Text(ip));
  return s;
}

// Allocated with new and never deleted by the tests, because the receiving function takes the
// message over. src is the AAA service's own index, which sessions hold as "destIndex".
Nac_AdminDownReqMsg_struct* Cut(uint32_t src, uint32_t dest) {
  auto* r = new Nac_AdminDownReqMsg_struct{};
  r->source_index = src;
  r->dest_index = dest;
  r->down_reason = 3;
  return r;
}

// Only the index matters: it is what Online looks for and what a logout removes the entry by.
void AddOnline(uint32_t destIndex) {
  service::auth::userctl::AuthCtx c;
  c.DestIndex = destIndex;
  c.UserName = "admin";
  service::auth::userctl::AddOnlineUserCtl(c);
}

using pr::testing::Online;

// Destroy events are delivered by tasks of this name. A check that no event came proves something
// only once none of them is running.
void WaitAnnouncersIdle() {
  EXPECT_TRUE(Eventually([] { return common::rt::RunningTasks()["DestroySession"] == 0; }));
}

// One cut must reach both sessions with index 7001 and leave the other three alone. Each session
// varies a single point: an unreadable address, another index, an index of the wrong type, no
// index at all.
TEST(ForcedLogout, SelectsSessionsByTheirAaaIndexAndReleasesThemWithoutADestroyEvent) {
  SessionPtr hit = LoggedIn(7001, 1);
  SessionPtr noAddress = LoggedIn(7001, 2);
  // The address is needed for the record only. The session is still logged out, with an error
  // logged in place of its "CUTDOWN" record.
  noAddress->Set("remoteIP", Value::Int(0));  // not a text
  SessionPtr other = LoggedIn(7002, 3);
  SessionPtr wrongType = NewSession();
  wrongType->Set("destIndex", Value::Int(7001));  // not an unsigned 32-bit value
  SessionPtr none = NewSession();
  AddOnline(7001);
  AddOnline(7002);

  // The cut's source 7001 selects the sessions; its destination 55 belongs to none of them and
  // only shows up in the log.
  pr::onRecvAuthenCutMsg(Cut(7001, 55));
  EXPECT_EQ(Cap().LevelOf("[auth] receive cut src=7001, dest=55"), "Info");
  EXPECT_FALSE(Online(7001));
  EXPECT_TRUE(Online(7002));
  for (auto& s : {hit, noAddress}) {
    EXPECT_TRUE(Env::seen.LoggedOut(s));
    // Lifetime 0 makes the next ageing remove the session, and the UnNotify mark makes that
    // removal silent. Without the mark the AAA service would be sent a logout for a login it has
    // just cut itself.
    EXPECT_EQ(s->GetLifeTime(), 0);
    EXPECT_TRUE(s->UnNotify());
  }
  for (auto& s : {other, wrongType, none}) {
    EXPECT_FALSE(Env::seen.LoggedOut(s));
    EXPECT_NE(s->GetLifeTime(), 0);
  }
  EXPECT_TRUE(Cap().Has("get remote IP from session failed"));
  // Waited for, as the record is written by another task. The count is 1 although two sessions
  // were cut, since the second has no readable address.
  ASSERT_TRUE(Eventually([] { return Env::records.Count("CUTDOWN", {"admin", "10.1.1.1"}) == 1; }));
  // The next ageing removes them and tells nobody: no logout goes back to the AAA service.
  size_t destroyed = Env::seen.Destroyed();
  Env::manager->Aging();
  // An event still on its way would be missed by the comparison below, so the announcing tasks
  // have to finish first.
  WaitAnnouncersIdle();
  EXPECT_EQ(Env::seen.Destroyed(), destroyed);
  EXPECT_EQ(pr::LogoutQueue().Len(), 0u);
  bool stored = false;
  Env::manager->Visit([&](const SessionPtr& v) {
    stored = stored || v == hit || v == noAddress;
    // Returning true keeps the visit going, so every stored session is compared.
    return true;
  });
  EXPECT_FALSE(stored);

  // An index no session holds: its online entry goes, no record is written, no callback runs.
  AddOnline(7100);
  // The count is compared before and after, because the list still holds the sessions of the first
  // cut.
  size_t before = Env::seen.loggedOut.size();
  pr::onRecvAuthenCutMsg(Cut(7100, 0));
  EXPECT_FALSE(Online(7100));
  EXPECT_EQ(Env::seen.loggedOut.size(), before);
  pr::onRecvAuthenCutMsg(nullptr);  // nothing happens
}

// Runs OnSessionDestroy directly on sessions that differ from a logged-in one in status, destroy
// reason or source index, and checks each effect separately: the queued request, the online entry,
// the callbacks, the time-out record and the log line.
TEST(SessionDestroy, LoggedInSessionsAreLoggedOutThroughTheQueue) {
  struct Case {
    const char* name;
    std::function<void(const SessionPtr&)> prepare;
    // queued: a logout request reaches the queue and the online entry goes. callbacks: the logout
    // callbacks run. timeoutRecord: "SESSION_TIMEOUT" is written.
    bool queued, callbacks, timeoutRecord;
    const char* log;
  } cases[] = {
      {"aged", [](const SessionPtr& s) { s->SetDestroyReason(sessions::kReasonTimeout); }, true, true, true, nullptr},
      {"logged out", [](const SessionPtr& s) { s->SetDestroyReason("WEB_USER_LOGOUT"); }, true, true, false, nullptr},
      {"password change pending", [](const SessionPtr& s) { s->Set("loginStatus", Value::Int(2)); }, false, false,
       false, nullptr},
      {"challenge pending", [](const SessionPtr& s) { s->Set("loginStatus", Value::Int(3)); }, false, false, false,
       nullptr},
      {"status of another type", [](const SessionPtr& s) { s->Set("loginStatus", Value::Uint32(1)); }, false, false,
       false, nullptr},
      {"no source index",
       [](const SessionPtr& s) {
         // As a text the source index cannot be read, so no request can be built. The callbacks
         // still run, but the online entry stays and no time-out is recorded in spite of the
         // reason.
         s->Set("srcIndex", Value::Text("1"));
         s->SetDestroyReason(sessions::kReasonTimeout);
       },
       false, true, false, "[auth] build logout req failed=get source index from session failed"},
  };
  uint32_t index = 8000;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An index and a user name per case, starting at 8001, so records and online entries of one
    // case cannot satisfy another.
    ++index;
    SessionPtr s = LoggedIn(index, index + 500, "user" + std::to_string(index));
    c.prepare(s);
    AddOnline(index);
    // Taken before the call, as the check below expects exactly one record more.
    int timeouts = Env::records.Count("SESSION_TIMEOUT", {"user" + std::to_string(index), "10.1.1.1"});
    pr::OnSessionDestroy(s);
    // OnSessionDestroy queues before it returns and no logout task runs yet, so the queue can be
    // read at once. The next test starts that task and leaves it running, so this one has to come
    // first.
    auto q = pr::LogoutQueue().TryRecv();
    EXPECT_EQ(bool(q), c.queued);
    if (q) {
      // The first star opens the received optional, the second follows the pointer inside it.
      const auto& r = **q;
      EXPECT_EQ(r.VsysID, 2u);
      // The request keeps the worker's view: the source is the session's "srcIndex", for the first
      // case 8501, and the destination its "destIndex", 8001.
      EXPECT_EQ(r.SourceIndex, index + 500);
      EXPECT_EQ(r.DestIndex, index);
      EXPECT_EQ(r.DownReason, 5u);
      EXPECT_EQ(r.TransID, 0u);
      EXPECT_TRUE(
          Cap().Has("[auth] logout on session destroy, session=" + ziv::core::utils::Anonymize(s->SessionID())));
    }
    // The online entry is given back only together with a queued request, so the two outcomes are
    // opposites.
    EXPECT_EQ(Online(index), !c.queued);
    EXPECT_EQ(Env::seen.LoggedOut(s), c.callbacks);
    if (c.log) {
      EXPECT_EQ(Cap().LevelOf(c.log), "Error");
    }
    if (c.timeoutRecord) {
      EXPECT_TRUE(Eventually([&] {
        return Env::records.Count("SESSION_TIMEOUT", {"user" + std::to_string(index), "10.1.1.1"}) == timeouts + 1;
      }));
    }
  }
  // A null session is ignored.
  pr::OnSessionDestroy(nullptr);
  // Two destroyed sessions get transaction numbers of their own.
  pr::OnSessionDestroy(LoggedIn(8100, 1));
  pr::OnSessionDestroy(LoggedIn(8101, 2));
  auto a = pr::LogoutQueue().TryRecv(), b = pr::LogoutQueue().TryRecv();
  ASSERT_TRUE(a && b);
  // The transaction number tells the answers of two logouts apart, so it must not repeat.
  EXPECT_NE((*a)->TransNumber, (*b)->TransNumber);
  // Nothing above asked for a time-out record but the aged session.
  std::this_thread::sleep_for(50ms);
  // user8002 is the second case, ended by its user and not by age. The pause gives a record
  // written by mistake the time to arrive before its absence is checked.
  EXPECT_EQ(Env::records.Count("SESSION_TIMEOUT", {"user8002"}), 0);
}

// Shows that the logout queue holds 200 requests and that a full queue makes the destroying task
// wait instead of losing the logout. One request sits with the logout task, 200 fill the queue,
// and the next one blocks until the test takes a message from the send queue.
TEST(SessionDestroy, The201stDestroyWaitsForTheLogoutTask) {
  // The logout task runs; the send task does not, so the task's first record waits to be handed over.
  // The task outlives the test (it beats after its last hand-over): its heartbeat lives as long.
  static auto* hb = new ziv::runm::Heartbeat(5);
  ASSERT_TRUE(common::rt::Go("test.sessionDestroyMsgMain", [] { pr::sessionDestroyMsgMain(*hb); }));
  pr::OnSessionDestroy(LoggedIn(9000, 1));
  // An empty queue shows that the task has taken request 9000 and now waits to hand it over.
  // Filling the queue earlier would leave it one short of full.
  ASSERT_TRUE(Eventually([] { return pr::LogoutQueue().Len() == 0; }));  // taken by the task
  for (uint32_t i = 1; i <= 200; ++i) pr::OnSessionDestroy(LoggedIn(9000 + i, 1));
  EXPECT_EQ(pr::LogoutQueue().Len(), 200u);
  std::atomic<bool> done{false};
  SessionPtr last = LoggedIn(9201, 1);
  // On a thread of its own, since the call is expected to block and would otherwise stop the test.
  std::thread t([&] {
    pr::OnSessionDestroy(last);
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done);  // the queue is full and the task still hands its record over
  // The callbacks run only after the request has found its place in the queue, so a blocked
  // destroy has not called them yet.
  EXPECT_FALSE(Env::seen.LoggedOut(last));
  // Playing the send task: the task hands over its record and takes the next from the queue.
  auto first = pr::SendQueue().RecvFor(20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::dynamic_pointer_cast<pr::AdminDownReqMsg>(*first)->DestIndex, 9000u);
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  t.join();
  EXPECT_TRUE(Env::seen.LoggedOut(last));
  // Every record reaches the send queue in order.
  for (uint32_t i = 1; i <= 201; ++i) {
    auto m = pr::SendQueue().RecvFor(20s);
    ASSERT_TRUE(m) << i;
    // The send queue carries the base message type, so the cast also checks that each one is a
    // logout request.
    EXPECT_EQ(std::dynamic_pointer_cast<pr::AdminDownReqMsg>(*m)->DestIndex, 9000u + i);
  }
  EXPECT_TRUE(Cap().Has("[auth] session destroy going to send msg: SourceIndex 1, DestIndex 9201 "));
}

// ---- request builders ----

// A session holding what the builders read, but the key left out ("" for none).
SessionPtr WithLoginValues(const std::string& leftOut = "") {
  // The two indexes differ (5 and 6), so a builder that exchanges them is caught. Leaving out one
  // key at a time shows how each builder treats its absence.
  SessionPtr s = NewSession();
  for (auto [k, v] : std::vector<std::pair<const char*, uint32_t>>{{"vrId", 1},
                                                                   {"vsysID", 2},
                                                                   {"taskID", 3},
                                                                   {"transID", 4},
                                                                   {"srcIndex", 5},
                                                                   {"destIndex", 6},
                                                                   {"userLevel", 3},
                                                                   {"transNumber", 7},
                                                                   {"InteractReason", 2}})
    if (k != leftOut) s->Set(k, Value::Uint32(v));
  if (leftOut != "userName") s->Set("userName", Value::Text("admin"));
  return s;
}

// Calls three builders on the same session, first complete, then with each key missing in turn.
// The error text tells which read failed, and the fields already filled show the order of the
// reads.
TEST(Builders, SessionBuildersStopAtTheFirstMissingValue) {
  SessionPtr s = WithLoginValues();

  pr::AdminAuthenReqMsg req;
  ASSERT_FALSE(pr::fillReqBySession(s, req));
  EXPECT_EQ(req.VrID, 1u);
  EXPECT_EQ(req.VsysID, 2u);
  EXPECT_EQ(req.TaskID, 3u);
  EXPECT_EQ(req.TransID, 4u);
  EXPECT_EQ(req.SourceIndex, 5u);
  EXPECT_EQ(req.DestIndex, 6u);
  EXPECT_EQ(req.UserLevel, 3u);
  EXPECT_EQ(req.TransNumber, 7u);
  EXPECT_EQ(req.UserName, "admin");
  EXPECT_EQ(req.AuthenType, 0u);

  pr::UserInteractAckMsg ack;
  // Filled beforehand to show that the builder resets the input and the result and does not just
  // leave them as they were.
  ack.UserInput = "left over";
  ack.Result = 9;
  ASSERT_FALSE(pr::buildModifyPwdRequest(s, ack));
  // This message names the AAA service's index as its source, the other way round from the two
  // requests, where the source is the worker's 5.
  EXPECT_EQ(ack.SourceIndex, 6u);  // the AAA service's index
  EXPECT_EQ(ack.DestIndex, 5u);
  EXPECT_EQ(ack.InteractReason, 2u);
  EXPECT_EQ(ack.TransID, 4u);
  EXPECT_EQ(ack.TransNumber, 7u);
  EXPECT_EQ(ack.UserInput, "");
  EXPECT_EQ(ack.Result, 0u);

  pr::AdminDownReqMsg down;
  ASSERT_FALSE(pr::buildSessionTimeOutLogoutReq(s, down));
  EXPECT_EQ(down.SourceIndex, 5u);
  EXPECT_EQ(down.DestIndex, 6u);
  EXPECT_EQ(down.DownReason, 5u);
  EXPECT_EQ(down.TransID, 0u);

  // Each value missing in turn: the builder's text, the fields read before it kept.
  struct Case {
    // A null text means that this builder does not read the key and must succeed without it. The
    // texts for the indexes name the message field and not the key, so in the modify column a
    // missing "destIndex" is reported as SourceIndex.
    const char* key;
    const char* fill;
    const char* modify;
    const char* timeout;
  } cases[] = {
      {"vrId", "type assert failed", "get vrId form session failed", nullptr},
      {"vsysID", "type assert failed", "get VsysID form session failed", "get vsysID from session failed"},
      {"taskID", "type assert failed", "get TaskID form session failed", nullptr},
      {"destIndex", "type assert failed", "get SourceIndex form session failed", "get dest index form session failed"},
      {"srcIndex", "type assert failed", "get DestIndex form session failed", "get source index from session failed"},
      {"InteractReason", nullptr, "get InteractReason form session failed", nullptr},
      {"transID", "type assert failed", "get transId form session failed", nullptr},
      {"transNumber", "type assert failed", "get transNumber form session failed", nullptr},
      {"userName", "type assert failed", nullptr, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.key);
    SessionPtr m = WithLoginValues(c.key);
    pr::AdminAuthenReqMsg r;
    // A successful result has an empty text, so a null in the table is compared as "".
    EXPECT_EQ(pr::fillReqBySession(m, r).Text(), c.fill ? c.fill : "");
    pr::UserInteractAckMsg a;
    EXPECT_EQ(pr::buildModifyPwdRequest(m, a).Text(), c.modify ? c.modify : "");
    pr::AdminDownReqMsg d;
    EXPECT_EQ(pr::buildSessionTimeOutLogoutReq(m, d).Text(), c.timeout ? c.timeout : "");
  }
  // Read in order: a missing "taskID" leaves the ids read before it, not those after.
  SessionPtr partial = NewSession();
  // "srcIndex" is present but comes after the missing "taskID" in the reading order, so DestIndex
  // has to stay 0.
  partial->Set("vrId", Value::Uint32(1));
  partial->Set("vsysID", Value::Uint32(2));
  partial->Set("srcIndex", Value::Uint32(5));
  pr::UserInteractAckMsg a;
  EXPECT_TRUE(pr::buildModifyPwdRequest(partial, a));
  EXPECT_EQ(a.VrID, 1u);
  EXPECT_EQ(a.VsysID, 2u);
  EXPECT_EQ(a.DestIndex, 0u);
}

// Builds requests from a transaction, starting without a session and adding one value at a time.
// Each step must move the error on to the next missing value, which fixes the reading order:
// session, vsys id, destination, source.
TEST(Builders, RequestBuildersReadTheSessionFormAndClientAddress) {
  ht::TestRequest r("GET", "/second?verificationcode=246810");
  // The client address is the part between the last slash and the first #; the port and the
  // server's side follow it.
  r.conn.peer = "/tmp/fe/10.2.3.4#50000#0#192.168.0.1#443";
  r.req.Conn = &r.conn;
  ht::RecordingWriter w;
  ziv::core::config::WebConfig wconf;
  auto t = ziv::core::context::NewTransaction();
  t->Init(w, r.req, wconf);

  pr::AdminDownReqMsg down;
  EXPECT_EQ(pr::buildLogoutReq(t.get(), 1, down).Text(), "nil session");
  pr::AdminAuthenReqMsg ch;
  EXPECT_EQ(pr::buildChallengeRequest(t.get(), ch).Text(), "nil session");
  EXPECT_EQ(pr::buildChallengeRequest(nullptr, ch).Text(), "nil session");

  SessionPtr s = NewSession();
  t->SetSession(s);
  EXPECT_EQ(pr::buildLogoutReq(t.get(), 1, down).Text(), "get vsys id failed");
  s->Set("vsysID", Value::Uint32(2));
  EXPECT_EQ(pr::buildLogoutReq(t.get(), 1, down).Text(), "get dest index failed");
  s->Set("destIndex", Value::Uint32(6));
  EXPECT_EQ(pr::buildLogoutReq(t.get(), 1, down).Text(), "get source index failed");
  s->Set("srcIndex", Value::Uint32(5));
  ASSERT_FALSE(pr::buildLogoutReq(t.get(), 1, down));
  EXPECT_EQ(down.VsysID, 2u);
  EXPECT_EQ(down.DestIndex, 6u);
  EXPECT_EQ(down.SourceIndex, 5u);
  EXPECT_EQ(down.DownReason, 1u);
  EXPECT_EQ(down.TransID, 0u);
  // A second request from the same unchanged session must still get a transaction number of its
  // own.
  pr::AdminDownReqMsg next;
  ASSERT_FALSE(pr::buildLogoutReq(t.get(), 1, next));
  EXPECT_NE(next.TransNumber, down.TransNumber);

  // The ids set so far are enough for a logout but not for a challenge answer, which also needs
  // "vrId" and others. The inner error is passed on unchanged and logged too.
  EXPECT_EQ(pr::buildChallengeRequest(t.get(), ch).Text(), "type assert failed");
  EXPECT_TRUE(Cap().Has("fill req failed:type assert failed"));
  for (auto [k, v] : std::vector<std::pair<const char*, uint32_t>>{
           {"vrId", 1}, {"taskID", 3}, {"transID", 4}, {"userLevel", 3}, {"transNumber", 7}})
    s->Set(k, Value::Uint32(v));
  s->Set("userName", Value::Text("admin"));
  ASSERT_FALSE(pr::buildChallengeRequest(t.get(), ch));
  // The answer to the challenge comes from the request's "verificationcode" and travels as the
  // password.
  EXPECT_EQ(ch.Password, "246810");
  EXPECT_EQ(ch.IP, pr::ParseIP("10.2.3.4"));
  // An IPv4 address is carried in its 4-byte form, not in the 16-byte one.
  EXPECT_EQ(ch.IP.size(), 4u);
  EXPECT_EQ(ch.SourceIndex, 5u);
  EXPECT_EQ(ch.DestIndex, 6u);
  EXPECT_EQ(ch.TransID, 4u);
  EXPECT_EQ(ch.UserName, "admin");
}

TEST(Counter, FreshValuesAreUniqueAcrossTasksAndWrap) {
  constexpr int kTasks = 4, kEach = 5000;
  std::vector<std::vector<uint32_t>> got(kTasks);
  std::vector<std::thread> ts;
  for (int i = 0; i < kTasks; ++i)
    ts.emplace_back([&, i] {
      // Each thread appends to its own vector, so the numbers need no lock; only the counter
      // itself is shared.
      for (int k = 0; k < kEach; ++k) got[i].push_back(pr::GenTransNum());
    });
  for (auto& t : ts) t.join();
  std::vector<uint32_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // After sorting, equal numbers stand side by side, so finding no such pair proves all 20000
  // different.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // Re-seeding draws from the random source; a failing source keeps the counter going.
  ziv::core::utils::SetRandomSource([](uint8_t* b, size_t n, common::rt::Error&) {
    std::memset(b, 0xFF, n);  // 0xFFFFFFFF: the next value wraps to 0
    return n;
  });
  // The seed is the last value used, not the next: from 0xFFFFFFFF the following number is 0 and
  // then 1.
  pr::initNumGen();
  EXPECT_EQ(pr::GenTransNum(), 0u);
  EXPECT_EQ(pr::GenTransNum(), 1u);
  ziv::core::utils::SetRandomSource([](uint8_t*, size_t, common::rt::Error& err) {
    err = common::rt::Error("no entropy");
    return size_t{0};
  });
  pr::initNumGen();
  // The failed seeding left the counter at 1, so it goes on with 2 and does not start again from
  // 0.
  EXPECT_EQ(pr::GenTransNum(), 2u);
  EXPECT_EQ(Cap().LevelOf("[auth] seed trans number failed, the counter goes on"), "Error");
  // The source stays in force after the test, so a working one replaces the failing one for
  // whatever draws random bytes later.
  ziv::core::utils::SetRandomSource([](uint8_t* b, size_t n, common::rt::Error&) {
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(std::rand());
    return n;
  });
}

}  // namespace
