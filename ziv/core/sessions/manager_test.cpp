#include "ziv/core/sessions/manager.h"

#include <gtest/gtest.h>

#include "common/rt/eventually.h"
#include <sys/random.h>

#include <atomic>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/rt/chan.h"
#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "ziv/core/config/configer.h"
#include "ziv/core/http/testing.h"
#include "ziv/core/logs/capture.h"
#include "ziv/core/utils/random.h"

namespace sessions = ziv::core::sessions;
using sessions::SessionPtr;
using sessions::Value;
using ziv::core::config::SessionConfig;
using ziv::core::http::testing::RecordingWriter;
using ziv::core::http::testing::TestRequest;

namespace {

constexpr auto kWait = common::rt::Seconds(20);

// Records every announced session.
class SessionsRecorder : public sessions::SessionDestroyListener {
 public:
  void HandleSessionDestroyEvent(const SessionPtr& s) override {
    if (gate) gate->Recv();
    events.TrySend(s);  // beyond the capacity (only the stress test gets there) events are dropped
  }
  // The next n announced sessions (fails the test when they do not come).
  std::vector<SessionPtr> Take(size_t n) {
    std::vector<SessionPtr> r;
    for (size_t i = 0; i < n; ++i) {
      auto s = events.RecvFor(kWait);
      if (!s) {
        ADD_FAILURE() << "announcement " << i << " of " << n << " missing";
        break;
      }
      r.push_back(*s);
    }
    return r;
  }
  common::rt::Chan<SessionPtr> events{100000};
  std::shared_ptr<common::rt::Chan<int>> gate;  // when set, each announcement waits for one value
};

// Waits until no announcing task runs any more, so that "nothing was announced" can be checked.
void WaitAnnouncersIdle() {
  if (!common::rt::Eventually([] { return common::rt::RunningTasks()["DestroySession"] == 0; }))
    ADD_FAILURE() << "announcing tasks did not end";
}


class Sessions : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  void TearDown() override {
    ziv::core::utils::SetRandomSource(&ziv::core::utils::OsRandom);
    WaitAnnouncersIdle();  // the recorder must outlive every announcement
  }
  void Make(sessions::ClientAddress clientAddress = {}) {
    m.reset();
    store = std::make_shared<sessions::db::MemDB>();
    sessions::ManagerOptions o;
    o.clientAddress = std::move(clientAddress);
    o.clock = [this] { return now.load(); };
    o.db = store;
    o.startGC = false;
    ASSERT_FALSE(sessions::NewSessionManager("memory", conf, m, o));
    m->OnDestroyListener(&rec);
  }
  // A manager that counts sessions not logged in by the request's "X-Client" field.
  void MakeByClient() {
    Make([](const ziv::core::http::Request& r) { return r.Header.Get("X-Client"); });
  }
  // A new session started by a request without a cookie from the client address addr.
  SessionPtr From(const std::string& addr) {
    auto r = Req("");
    r->req.Header.Set("X-Client", addr);
    RecordingWriter w;
    SessionPtr s;
    EXPECT_FALSE(m->Start(w, r->req, s)) << addr;
    return s;
  }
  // A request carrying the session cookie for id (none when id is empty).
  static std::unique_ptr<TestRequest> Req(const std::string& id, const std::string& target = "/api/x") {
    auto r = std::make_unique<TestRequest>("GET", target);
    if (!id.empty()) r->req.Header.Set("Cookie", "SESSIONID=" + id);
    return r;
  }
  SessionPtr StartOk(const std::string& id = "", const std::string& target = "/api/x") {
    auto r = Req(id, target);
    RecordingWriter w;
    SessionPtr s;
    EXPECT_FALSE(m->Start(w, r->req, s));
    return s;
  }

  // Once the announcing tasks are idle: s was announced (and is taken), or nothing was.
  void ExpectAnnounced(const SessionPtr& s, bool announced) {
    WaitAnnouncersIdle();
    if (announced) {
      EXPECT_EQ(rec.Take(1).front(), s);
    } else {
      EXPECT_FALSE(rec.events.TryRecv());
    }
  }

  SessionConfig conf;
  std::atomic<int64_t> now{1000};
  std::shared_ptr<sessions::db::MemDB> store;
  sessions::SessionManagerPtr m;
  SessionsRecorder rec;
};

bool AllLettersAndDigits(const std::string& s) {
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

TEST_F(Sessions, NewSessionGetsCookieWithDefaultAttributes) {
  auto r = Req("");
  RecordingWriter w;
  SessionPtr s;
  ASSERT_FALSE(m->Start(w, r->req, s));
  ASSERT_TRUE(s);
  const std::string id = s->SessionID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(AllLettersAndDigits(id));
  EXPECT_EQ(conf.SessionIDLength, 32);  // written back at construction
  auto cookies = w.header.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0], "SESSIONID=" + id + "; Path=/; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(r->req.Header.Values("Cookie"), std::vector<std::string>{"SESSIONID=" + id});
  EXPECT_EQ(s->GetState(), 0);
  EXPECT_EQ(s->GetLifeTime(), 60);
  EXPECT_EQ(s->GetRemainTime(), 60);

  // The same cookie finds the same session and sets no cookie.
  auto r2 = Req(id);
  RecordingWriter w2;
  SessionPtr again;
  ASSERT_FALSE(m->Start(w2, r2->req, again));
  EXPECT_EQ(again, s);
  EXPECT_FALSE(w2.header.Has("Set-Cookie"));
  EXPECT_EQ(m->GetActiveSession(), 1);
}

TEST_F(Sessions, CookieAttributesFollowSettings) {
  struct Case {
    std::string name, domain;
    bool secure, httpOnly;
    int64_t sameSite, lifeTime;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"SID", "example.com", false, false, 2, 120, {"SID=", "Domain=example.com", "SameSite=Lax", "Max-Age=120", "Expires="},
       {"Secure", "HttpOnly"}},
      {"SESSIONID", "", true, true, 4, 0, {"SameSite=None", "Secure", "HttpOnly"}, {"Domain=", "Max-Age", "Expires="}},
      {"SESSIONID", "", true, false, 1, -5, {"Secure"}, {"SameSite", "HttpOnly", "Max-Age", "Expires="}},
  };
  for (const auto& c : cases) {
    conf.CookieName = c.name;
    conf.CookieDomain = c.domain;
    conf.CookieSecure = c.secure;
    conf.CookieHTTPOnly = c.httpOnly;
    conf.CookieSameSite = c.sameSite;
    conf.CookieLifeTime = c.lifeTime;
    auto r = Req("");
    RecordingWriter w;
    SessionPtr s;
    ASSERT_FALSE(m->Start(w, r->req, s));
    const std::string got = w.header.Get("Set-Cookie");
    EXPECT_EQ(got.rfind(c.name + "=" + s->SessionID() + "; Path=/", 0), 0u) << got;
    for (const auto& p : c.present) EXPECT_NE(got.find(p), std::string::npos) << p << " in " << got;
    for (const auto& a : c.absent) EXPECT_EQ(got.find(a), std::string::npos) << a << " in " << got;
  }
}

TEST_F(Sessions, UnknownOrExpiredCookieGetsNewIdNeverTheOldOne) {
  SessionPtr old = StartOk();
  const std::string oldId = old->SessionID();
  now += 60;  // state 0 lifetime run out, not yet aged
  EXPECT_LE(old->GetRemainTime(), 0);
  for (const std::string& id : {oldId, std::string("notStoredAnywhere")}) {
    auto r = Req(id);
    RecordingWriter w;
    SessionPtr s;
    ASSERT_FALSE(m->Start(w, r->req, s));
    EXPECT_NE(s->SessionID(), id);
    EXPECT_NE(s, old);
    EXPECT_TRUE(w.header.Has("Set-Cookie"));
  }
  EXPECT_EQ(m->GetActiveSession(), 3);  // the expired one stays until the ageing pass
  m->Aging();
  EXPECT_EQ(m->GetActiveSession(), 2);
}

TEST_F(Sessions, BadCookieEncodingFailsStartAndIsIgnoredByRenewAndDestroy) {
  SessionPtr live = StartOk();
  auto r = Req("ab%zz");
  RecordingWriter w;
  SessionPtr s;
  auto err = m->Start(w, r->req, s);
  EXPECT_EQ(err.Text(), "invalid URL escape \"%zz\"");
  EXPECT_FALSE(s);
  EXPECT_FALSE(m->Renew(w, r->req));
  m->Destroy(w, r->req);
  EXPECT_FALSE(w.header.Has("Set-Cookie"));
  EXPECT_EQ(m->GetActiveSession(), 1);
}

TEST_F(Sessions, CreationStopsOnlyWhenStoreHoldsMoreThanMaxNum) {
  ASSERT_EQ(conf.SessionMaxNum, 400);
  for (int i = 0; i < 400; ++i) StartOk();
  EXPECT_EQ(m->GetActiveSession(), 400);
  SessionPtr s401 = StartOk();  // 400 stored: still created
  ASSERT_TRUE(s401);
  EXPECT_EQ(m->GetActiveSession(), 401);

  auto r = Req("");
  RecordingWriter w;
  SessionPtr s;
  auto err = m->Start(w, r->req, s);
  EXPECT_TRUE(err.Is(sessions::ErrSessionBeyondLimit()));
  EXPECT_EQ(err.Text(), "session total beyond limit");
  EXPECT_FALSE(w.header.Has("Set-Cookie"));

  // Renew without a cookie is not limited.
  auto rr = Req("");
  RecordingWriter rw;
  EXPECT_TRUE(m->Renew(rw, rr->req));
  EXPECT_EQ(m->GetActiveSession(), 402);

  // Ageing frees them; creation works again.
  s401->SetLifeTime(0);
  now += 1;
  m->VisitRelease([&](const SessionPtr& x) { return x != s401; }, true);
  m->Aging();
  EXPECT_EQ(m->GetActiveSession(), 0);
  EXPECT_TRUE(StartOk());
}

TEST_F(Sessions, NoRefreshPathsAndQueries) {
  struct Case {
    std::string target;
    bool refresh;
  } cases[] = {
      {"/heartbeat/", false},
      {"/wconrqst/asyntimer", false},
      {"/api/x?norefresh=1", false},
      {"/heartbeat", true},
      {"/HEARTBEAT/", true},
      {"/heartbeat/?a=1", false},
      {"/api/x?norefresh=1&a=2", true},
      {"/api/x?a=1", true},
  };
  for (const auto& c : cases) {
    SessionPtr s = StartOk();
    const int64_t before = s->TimeAccessed();
    now += 10;
    EXPECT_EQ(StartOk(s->SessionID(), c.target), s);
    EXPECT_EQ(s->TimeAccessed() != before, c.refresh) << c.target;
  }
}

TEST_F(Sessions, AgeingEndsIdleSessionsWithTimeoutReason) {
  struct Case {
    int64_t state, idle;
    bool ends;
  } cases[] = {{0, 59, false}, {0, 60, true}, {1, 599, false}, {1, 600, true}, {1, 60, false}};
  for (const auto& c : cases) {
    SessionPtr s = StartOk();
    s->UpdateState(c.state);
    s->Set("userName", Value::Text("admin"));
    const std::string id = s->SessionID();
    now += c.idle;
    m->Aging();
    if (!c.ends) {
      EXPECT_EQ(StartOk(id), s) << c.state << "/" << c.idle;
      m->Destroy(*std::make_unique<RecordingWriter>(), Req(id)->req);
      ASSERT_EQ(rec.Take(1).front(), s);
      continue;
    }
    auto ended = rec.Take(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], s) << c.state << "/" << c.idle;
    EXPECT_EQ(s->GetDestroyReason(), "SESSION_TIMEOUT");
    EXPECT_EQ(m->GetActiveSession(), 0);
    // Listeners still read the values; the store entry is gone.
    std::string name;
    EXPECT_FALSE(s->Get("userName")->ReadText(name));
    EXPECT_EQ(name, "admin");
    auto missing = s->Get("token");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->AsError().Text(), "DB not exist the sid");
  }
}

TEST_F(Sessions, ShorterLoginLifetimeAppliesAtOnceLongerOnlyToLaterLogins) {
  SessionPtr early = StartOk();
  early->UpdateState(1);
  EXPECT_EQ(early->GetLifeTime(), 600);

  m->SetSessionLifeTime(1, 300);
  EXPECT_EQ(early->GetRemainTime(), 300);
  now += 299;
  m->Aging();
  EXPECT_EQ(m->GetActiveSession(), 1);
  now += 1;
  m->Aging();
  EXPECT_EQ(rec.Take(1).front(), early);

  SessionPtr before = StartOk();
  before->UpdateState(1);  // own lifetime 300
  m->SetSessionLifeTime(1, 600);
  SessionPtr mid = StartOk();
  mid->UpdateState(1);  // own lifetime 600
  m->SetSessionLifeTime(1, 1200);
  SessionPtr later = StartOk();
  later->UpdateState(1);  // own lifetime 1200
  EXPECT_EQ(mid->GetRemainTime(), 600);
  now += 600;
  m->Aging();
  auto ended = rec.Take(2);
  EXPECT_EQ(std::set<SessionPtr>(ended.begin(), ended.end()), (std::set<SessionPtr>{before, mid}));
  EXPECT_EQ(StartOk(later->SessionID()), later);
}

TEST_F(Sessions, StateChangesAndLifetimes) {
  EXPECT_EQ(m->GetSessionLifeTime(0), 60);
  EXPECT_EQ(m->GetSessionLifeTime(1), 600);
  EXPECT_EQ(m->GetSessionLifeTime(2), 0);
  EXPECT_EQ(m->GetSessionLifeTime(3), 0);
  EXPECT_EQ(m->GetSessionLifeTime(-1), 0);
  m->SetSessionLifeTime(3, 99);  // ignored
  m->SetSessionLifeTime(-1, 99);
  EXPECT_EQ(m->GetSessionLifeTime(3), 0);

  SessionPtr s = StartOk();
  now += 30;
  s->UpdateState(0);  // same state: nothing
  EXPECT_EQ(s->TimeAccessed(), 1000);
  s->UpdateState(1);
  EXPECT_EQ(s->TimeAccessed(), 1030);
  EXPECT_EQ(s->GetLifeTime(), 600);
  s->SetLifeTime(100);
  EXPECT_EQ(s->GetRemainTime(), 100);
  s->SetLifeTime(0);  // marked for removal: gone for look-ups at once, ended by the next pass
  EXPECT_EQ(s->GetLifeTime(), 0);
  SessionPtr fresh = StartOk(s->SessionID());
  EXPECT_NE(fresh, s);
  m->Aging();
  EXPECT_EQ(rec.Take(1).front(), s);
  m->Destroy(*std::make_unique<RecordingWriter>(), Req(fresh->SessionID())->req);
  EXPECT_EQ(rec.Take(1).front(), fresh);

  // State 2 is always read as live, and has no lifetime of its own: the next pass ends it.
  SessionPtr p = StartOk();
  p->UpdateState(2);
  now += 10000;
  EXPECT_EQ(StartOk(p->SessionID()), p);
  m->Aging();
  EXPECT_EQ(rec.Take(1).front(), p);
}

TEST_F(Sessions, ZeroLifetimesInFileMeanDefaults) {
  conf.SessionCreateLifeTime = 0;
  conf.SessionLoginLifeTime = 0;
  Make();
  EXPECT_EQ(m->GetSessionLifeTime(0), 60);
  EXPECT_EQ(m->GetSessionLifeTime(1), 600);
}

TEST_F(Sessions, VisitReleaseEndsChosenSessionsAtNextPass) {
  for (bool noNotify : {true, false}) {
    SessionPtr keep = StartOk(), quiet = StartOk();
    quiet->Set("userName", Value::Text("cut"));
    m->VisitRelease([](const SessionPtr& s) {
      auto v = s->Get("userName");
      return v && !v->IsError();
    }, noNotify);
    EXPECT_EQ(quiet->GetLifeTime(), 0);
    EXPECT_EQ(quiet->UnNotify(), noNotify);
    EXPECT_EQ(m->GetActiveSession(), 2);
    m->Aging();
    EXPECT_EQ(m->GetActiveSession(), 1);
    ExpectAnnounced(quiet, !noNotify);
    if (!noNotify) {
      EXPECT_EQ(quiet->GetDestroyReason(), "SESSION_TIMEOUT");
    }
    m->Destroy(*std::make_unique<RecordingWriter>(), Req(keep->SessionID())->req);
    EXPECT_EQ(rec.Take(1).front(), keep);
  }
  // Visit stops when the visitor says so; expired sessions are visited too.
  for (int i = 0; i < 5; ++i) StartOk();
  now += 1000;
  int seen = 0;
  m->Visit([&](const SessionPtr&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);
  seen = 0;
  m->Visit([&](const SessionPtr&) { return ++seen, true; });
  EXPECT_EQ(seen, 5);
  m->Visit(nullptr);
}

TEST_F(Sessions, RenewKeepsValuesAndStateUnderOneNewCookie) {
  auto r = Req("");
  RecordingWriter w;
  SessionPtr s;
  ASSERT_FALSE(m->Start(w, r->req, s));  // sets a first cookie on w and in r
  s->Set("userName", Value::Text("admin"));
  s->Set("userLevel", Value::Uint32(3));
  s->UpdateState(1);
  const std::string oldId = s->SessionID();
  now += 5;

  SessionPtr renewed = m->Renew(w, r->req);
  ASSERT_EQ(renewed, s);
  const std::string newId = s->SessionID();
  EXPECT_NE(newId, oldId);
  EXPECT_EQ(s->GetState(), 1);
  EXPECT_EQ(s->TimeAccessed(), 1005);
  auto cookies = w.header.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].rfind("SESSIONID=" + newId + ";", 0), 0u);
  EXPECT_EQ(r->req.Header.Get("Cookie"), "SESSIONID=" + newId);
  EXPECT_EQ(store->Size(), 1);
  EXPECT_TRUE(store->Get(oldId, "userName")->IsError());
  EXPECT_EQ(*store->Get(newId, "userLevel"), Value::Uint32(3));

  EXPECT_EQ(StartOk(newId), s);
  SessionPtr other = StartOk(oldId);  // the old id finds nothing
  EXPECT_NE(other, s);
}

// A thread keeps the id it last stored under: after a renewal it stores under the new id, and the
// values of two sessions stored in turn each go under their own.
TEST_F(Sessions, ValuesStoredAfterARenewalGoUnderTheNewId) {
  SessionPtr s = StartOk(), other = StartOk();
  other->Set("a", Value::Int(2));
  s->Set("a", Value::Int(1));
  RecordingWriter w;
  ASSERT_EQ(m->Renew(w, Req(s->SessionID())->req), s);
  const std::string newId = s->SessionID();
  s->Set("b", Value::Int(3));
  EXPECT_TRUE(s->SetIfChanged("a", Value::Int(4)));
  EXPECT_EQ(*store->Get(newId, "b"), Value::Int(3));
  EXPECT_EQ(*store->Get(newId, "a"), Value::Int(4));
  EXPECT_EQ(*store->Get(other->SessionID(), "a"), Value::Int(2));
  EXPECT_EQ(store->Size(), 2);
}

// A thread storing the values of many sessions by turns (more than it keeps the ids of), some of them
// renewed meanwhile, stores each under its session's id of the moment.
TEST_F(Sessions, ValuesOfManySessionsByTurnsGoUnderEachOnesIdOfTheMoment) {
  std::vector<SessionPtr> all;
  for (int i = 0; i < 20; ++i) all.push_back(StartOk());
  for (int round = 0; round < 4; ++round) {
    if (round == 2) {
      for (size_t i : {1, 9, 17}) {
        RecordingWriter w;
        const std::string old = all[i]->SessionID();
        ASSERT_EQ(m->Renew(w, Req(old)->req), all[i]);
        ASSERT_NE(all[i]->SessionID(), old);
      }
    }
    for (size_t i = 0; i < all.size(); ++i) {
      const auto v = Value::Int(static_cast<int64_t>(round * 100 + i));
      EXPECT_TRUE(all[i]->SetIfChanged("a", v));
      EXPECT_EQ(all[i]->ThreadSessionID(), all[i]->SessionID()) << round << " " << i;
      EXPECT_EQ(store->Get(all[i]->SessionID(), "a"), v) << round << " " << i;
    }
  }
  EXPECT_EQ(store->Size(), 20);
}

// A thread's look-up answers again only while the table is unchanged: a session ended right after
// the thread found it is not found again by it.
TEST_F(Sessions, AnEndedSessionIsNotFoundAgainByTheThreadThatFoundIt) {
  SessionPtr s = StartOk();
  const std::string id = s->SessionID();
  EXPECT_EQ(StartOk(id), s);
  RecordingWriter w;
  m->Destroy(w, Req(id)->req);
  rec.Take(1);
  EXPECT_NE(StartOk(id), s);
  SessionPtr t = StartOk();
  const std::string tid = t->SessionID();
  EXPECT_EQ(StartOk(tid), t);
  m->HandleServerShutdownEvent();
  EXPECT_NE(StartOk(tid), t);
}

// A thread serving the requests of many sessions by turns (more than it keeps answers for) finds each
// one's own session, and neither one that ended meanwhile nor one under the id it was renewed from.
TEST_F(Sessions, ManySessionsByTurnsAreEachFoundAsTheyAre) {
  std::vector<SessionPtr> all;
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) {
    all.push_back(StartOk());
    ids.push_back(all.back()->SessionID());
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(StartOk(ids[i]), all[i]) << round << " " << i;
  }
  RecordingWriter w;
  m->Destroy(w, Req(ids[3])->req);
  rec.Take(1);
  SessionPtr renewed = m->Renew(w, Req(ids[5])->req);
  ASSERT_TRUE(renewed);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (i == 3 || i == 5) {
        EXPECT_NE(StartOk(ids[i]), all[i]) << round << " " << i;
      } else {
        EXPECT_EQ(StartOk(ids[i]), all[i]) << round << " " << i;
      }
    }
  }
}

// A session waiting for a peer (a login waits up to 110 s on one of 60 s) is pinned: ageing passes it
// by and its own requests still find it; the last unpin renews its access time, and from then on it
// ages as usual.
TEST_F(Sessions, PinnedSessionIsKeptFoundAndRenewedWhenUnpinned) {
  SessionPtr s = StartOk();
  const std::string id = s->SessionID();
  {
    sessions::SessionPin outer(s);
    {
      sessions::SessionPin inner(s);
      now += 200;
      m->Aging();
    }
    EXPECT_EQ(s->TimeAccessed(), 1000);  // pins nest: still pinned
    now += 200;
    m->Aging();
    EXPECT_TRUE(s->Pinned());
    EXPECT_EQ(m->GetActiveSession(), 1);
    auto r = Req(id);
    RecordingWriter w;
    SessionPtr found;
    ASSERT_FALSE(m->Start(w, r->req, found));
    EXPECT_EQ(found, s);  // run out by its lifetime, yet found
    EXPECT_TRUE(w.header.Values("Set-Cookie").empty());
  }
  EXPECT_FALSE(s->Pinned());
  EXPECT_EQ(s->TimeAccessed(), now.load());
  now += 59;
  m->Aging();
  EXPECT_EQ(StartOk(id), s);
  now += 60;
  m->Aging();
  EXPECT_EQ(rec.Take(1).front(), s);
}

// A removal mark (a forced logout, a session over its connection limit) is final: a request that held
// the session while it waited can neither give it a lifetime again nor renew it; look-ups find it gone
// at once and the next pass ends it although that request still pins it. Destroying a marked session
// announces it as the pass would: unless the mark was a silent one.
TEST_F(Sessions, RemovalMarkIsFinal) {
  for (bool noNotify : {true, false}) {
    SessionPtr s = StartOk();
    s->UpdateState(1);
    const std::string id = s->SessionID();
    sessions::SessionPin pin(s);
    s->SetLifeTime(170);
    m->VisitRelease([&](const SessionPtr& x) { return x == s; }, noNotify);
    EXPECT_TRUE(s->MarkedForRemoval());
    s->SetLifeTime(60);
    s->UpdateState(0);
    s->UpdateState(1);
    EXPECT_EQ(s->GetLifeTime(), 0);
    SessionPtr fresh = StartOk(id);  // the cookie finds nothing: a new session
    EXPECT_NE(fresh, s);
    RecordingWriter w;
    EXPECT_FALSE(m->RenewHeld(w, Req(id)->req, s));
    EXPECT_EQ(s->SessionID(), id);
    m->Aging();
    EXPECT_EQ(m->GetActiveSession(), 1);
    ExpectAnnounced(s, !noNotify);
    m->Destroy(w, Req(fresh->SessionID())->req);
    EXPECT_EQ(rec.Take(1).front(), fresh);
  }
  for (bool noNotify : {true, false}) {
    SessionPtr s = StartOk();
    m->VisitRelease([&](const SessionPtr& x) { return x == s; }, noNotify);
    RecordingWriter w;
    m->Destroy(w, Req(s->SessionID())->req);
    ExpectAnnounced(s, !noNotify);
    EXPECT_EQ(m->GetActiveSession(), 0);
  }
}

// A request renews the session it holds only while its cookie still names that session: of two
// requests of one session only the first renews it, and a session ended meanwhile is not revived.
TEST_F(Sessions, RenewHeldOnlyWhileTheCookieStillNamesTheSession) {
  SessionPtr s = StartOk();
  const std::string id = s->SessionID();
  auto first = Req(id), second = Req(id);
  RecordingWriter w1, w2;
  ASSERT_TRUE(m->RenewHeld(w1, first->req, s));
  EXPECT_NE(s->SessionID(), id);
  EXPECT_EQ(w1.header.Values("Set-Cookie").size(), 1u);
  EXPECT_FALSE(m->RenewHeld(w2, second->req, s));
  EXPECT_TRUE(w2.header.Values("Set-Cookie").empty());
  EXPECT_EQ(StartOk(s->SessionID()), s);

  SessionPtr gone = StartOk();
  auto r = Req(gone->SessionID());
  RecordingWriter wd;
  m->Destroy(wd, Req(gone->SessionID())->req);
  rec.Take(1);
  RecordingWriter w3;
  EXPECT_FALSE(m->RenewHeld(w3, r->req, gone));
  EXPECT_EQ(m->GetActiveSession(), 1);
  // Another session under the cookie's id is not the one held.
  SessionPtr other = StartOk();
  RecordingWriter w4;
  EXPECT_FALSE(m->RenewHeld(w4, Req(other->SessionID())->req, s));
  RecordingWriter w5;
  EXPECT_FALSE(m->RenewHeld(w5, Req("")->req, s));
}

TEST_F(Sessions, DestroySendsRemovalCookieAndAnnouncesOnce) {
  SessionPtr s = StartOk();
  const std::string id = s->SessionID();
  auto r = Req(id);
  RecordingWriter w;
  m->Destroy(w, r->req);
  auto cookies = w.header.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  const std::string& c = cookies[0];
  EXPECT_EQ(c.rfind("SESSIONID=deleted; Path=/; Expires=", 0), 0u) << c;
  EXPECT_NE(c.find("; Max-Age=0; HttpOnly"), std::string::npos) << c;
  EXPECT_EQ(c.find("Secure"), std::string::npos);
  EXPECT_EQ(c.find("SameSite"), std::string::npos);
  EXPECT_EQ(rec.Take(1).front(), s);
  EXPECT_EQ(s->GetDestroyReason(), "");
  EXPECT_EQ(m->GetActiveSession(), 0);

  RecordingWriter w2;
  m->Destroy(w2, Req(id)->req);  // finds nothing, announces nothing
  EXPECT_TRUE(w2.header.Has("Set-Cookie"));

  // An expired session not yet aged is removed silently.
  SessionPtr e = StartOk();
  now += 60;
  m->Destroy(w2, Req(e->SessionID())->req);
  EXPECT_EQ(m->GetActiveSession(), 0);

  RecordingWriter w3;
  m->Destroy(w3, Req("")->req);  // no cookie: nothing at all
  EXPECT_FALSE(w3.header.Has("Set-Cookie"));
  WaitAnnouncersIdle();
  EXPECT_FALSE(rec.events.TryRecv());
}

TEST_F(Sessions, ShutdownAnnouncesWithoutWaitingAndWithoutReason) {
  rec.gate = std::make_shared<common::rt::Chan<int>>(10);
  SessionPtr a = StartOk(), b = StartOk(), quiet = StartOk();
  m->VisitRelease([&](const SessionPtr& s) { return s == quiet; }, true);
  quiet->SetLifeTime(600);  // flag set, not yet aged
  m->HandleServerShutdownEvent();  // returns while the listener is held at the gate
  EXPECT_EQ(m->GetActiveSession(), 0);
  EXPECT_EQ(store->Size(), 0);
  rec.gate->Send(1);
  rec.gate->Send(1);
  auto ended = rec.Take(2);
  EXPECT_EQ(std::set<SessionPtr>(ended.begin(), ended.end()), (std::set<SessionPtr>{a, b}));
  for (auto& s : ended) EXPECT_EQ(s->GetDestroyReason(), "");
  rec.gate->Send(1);
  WaitAnnouncersIdle();
  EXPECT_FALSE(rec.events.TryRecv());
}

TEST_F(Sessions, ListenersRunInRegistrationOrderOnceEach) {
  struct Order : sessions::SessionDestroyListener {
    std::vector<int>* log;
    int n;
    common::rt::Chan<int>* done;
    void HandleSessionDestroyEvent(const SessionPtr&) override {
      log->push_back(n);
      done->Send(n);
    }
  };
  std::vector<int> log;
  common::rt::Chan<int> done(10);
  Order one, two;
  one.log = two.log = &log;
  one.done = two.done = &done;
  one.n = 1;
  two.n = 2;
  m->OnDestroyListener(&one);
  m->OnDestroyListener(&two);
  m->OnDestroyListener(&one);  // already registered
  m->OnDestroyListener(nullptr);
  SessionPtr s = StartOk();
  m->Destroy(*std::make_unique<RecordingWriter>(), Req(s->SessionID())->req);
  rec.Take(1);
  WaitAnnouncersIdle();
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
}

TEST_F(Sessions, IdLengthAndRandomSourceErrors) {
  struct Case {
    int64_t idLength;
    bool failSource;
    std::string err;
    size_t len;
  } cases[] = {
      {0, false, "", 32},  // mended: a 0 from the file means 32
      {-3, false, "", 32},
      {16, false, "", 16},
      {256, false, "", 256},
      {257, false, "the Length of random bytes exceeds maximum", 0},
      {32, true, "cannot get enough length random bytes", 0},
  };
  for (const auto& c : cases) {
    conf.SessionIDLength = c.idLength;
    if (c.failSource)
      ziv::core::utils::SetRandomSource([](uint8_t*, size_t n, common::rt::Error&) { return n - 1; });
    auto r = Req("");
    RecordingWriter w;
    SessionPtr s;
    auto err = m->Start(w, r->req, s);
    EXPECT_EQ(err.Text(), c.err) << c.idLength;
    if (c.err.empty()) {
      ASSERT_TRUE(s);
      EXPECT_EQ(s->SessionID().size(), c.len);
      EXPECT_TRUE(AllLettersAndDigits(s->SessionID()));
    } else {
      EXPECT_FALSE(s);
      EXPECT_FALSE(m->Renew(w, r->req));
      EXPECT_FALSE(w.header.Has("Set-Cookie"));
    }
    ziv::core::utils::SetRandomSource(&ziv::core::utils::OsRandom);
  }
}

TEST_F(Sessions, ValuesKeepTheirTypes) {
  SessionPtr s = StartOk();
  s->Set("userGroupId", Value::Uint32(2));
  s->Set("loginStatus", Value::Int(1));
  s->Set("isFirstLogin", Value::Bool(true));
  uint32_t ug = 0;
  EXPECT_FALSE(s->Get("userGroupId")->ReadUint32(ug));
  EXPECT_EQ(ug, 2u);
  int64_t i = 0;
  EXPECT_TRUE(s->Get("userGroupId")->ReadInt(i).Is(sessions::ErrDataTypeAssert()));
  EXPECT_TRUE(s->Get("loginStatus")->ReadInt64(i).Is(sessions::ErrDataTypeAssert()));
  EXPECT_FALSE(s->Get("loginStatus")->ReadInt(i));
  EXPECT_EQ(i, 1);
  EXPECT_FALSE(s->Get("absent").has_value());
  EXPECT_EQ(*store->Get(s->SessionID(), "isFirstLogin"), Value::Bool(true));
}

// A request that brings the values of the previous one writes nothing: what the store holds stays
// as it is (here a value put behind the session's back), until the value really changes.
TEST_F(Sessions, SetIfChangedWritesOnlyAChange) {
  SessionPtr s = StartOk();
  const std::string sid = s->SessionID();
  EXPECT_TRUE(s->SetIfChanged("sourcePort", Value::Text("50001")));
  EXPECT_EQ(*store->Get(sid, "sourcePort"), Value::Text("50001"));
  store->Set(sid, "sourcePort", Value::Text("marker"));
  EXPECT_FALSE(s->SetIfChanged("sourcePort", Value::Text("50001")));
  EXPECT_EQ(*store->Get(sid, "sourcePort"), Value::Text("marker"));
  struct Case {
    const char* name;
    Value next;
  } cases[] = {
      {"another text", Value::Text("50002")},
      {"the same digits as an integer", Value::Int(50002)},
      {"an empty text", Value::Text("")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(s->SetIfChanged("sourcePort", c.next)) << c.name;
    EXPECT_EQ(*s->Get("sourcePort"), c.next) << c.name;
    EXPECT_EQ(*store->Get(sid, "sourcePort"), c.next) << c.name;
    EXPECT_FALSE(s->SetIfChanged("sourcePort", c.next)) << c.name;
  }
  // Several keys at once: only the changed ones (and the new ones) reach the store.
  EXPECT_TRUE(s->SetIfChanged("sourceIp", Value::Text("10.0.0.1")));
  store->Set(sid, "sourceIp", Value::Text("marker"));
  std::pair<std::string, Value> batch[] = {
      {"sourceIp", Value::Text("10.0.0.1")}, {"sourcePort", Value::Text("1")}, {"DstIp", Value::Text("10.0.0.9")}};
  EXPECT_EQ(s->SetIfChanged(std::span(batch)), 2u);
  EXPECT_EQ(*store->Get(sid, "sourceIp"), Value::Text("marker"));
  EXPECT_EQ(*store->Get(sid, "sourcePort"), Value::Text("1"));
  EXPECT_EQ(*store->Get(sid, "DstIp"), Value::Text("10.0.0.9"));
  EXPECT_EQ(*s->Get("sourcePort"), Value::Text("1"));
  EXPECT_EQ(*s->Get("DstIp"), Value::Text("10.0.0.9"));
  std::pair<std::string, Value> same[] = {{"sourcePort", Value::Text("1")}, {"DstIp", Value::Text("10.0.0.9")}};
  EXPECT_EQ(s->SetIfChanged(std::span(same)), 0u);
}

// Keys with a slot number find the value the session holds however it was last written: by a
// value written through the slot, by Set under the name, or before the slot was first used.
TEST_F(Sessions, SlotKeysSeeValuesWrittenByName) {
  static const sessions::SlotKey kPort("sourcePort"), kIp("sourceIp");
  ASSERT_GE(kPort.Slot(), 0);
  ASSERT_GE(kIp.Slot(), 0);
  SessionPtr s = StartOk();
  SessionPtr other = StartOk();
  const std::string sid = s->SessionID();
  s->Set("sourceIp", Value::Text("10.0.0.1"));
  auto put = [&](const SessionPtr& on, std::string_view port, std::string_view ip) {
    const sessions::ValueSpec wanted[] = {{&kPort.Name(), true, 0, port, nullptr, kPort.Slot()},
                                         {&kIp.Name(), true, 0, ip, nullptr, kIp.Slot()}};
    return on->SetIfChanged(std::span(wanted));
  };
  EXPECT_EQ(put(s, "1", "10.0.0.1"), 1u);  // the address was there before the slot
  EXPECT_EQ(put(s, "1", "10.0.0.1"), 0u);
  s->Set("sourcePort", Value::Text("2"));
  EXPECT_EQ(put(s, "1", "10.0.0.1"), 1u);
  EXPECT_EQ(*store->Get(sid, "sourcePort"), Value::Text("1"));
  EXPECT_EQ(*s->Get("sourcePort"), Value::Text("1"));
  EXPECT_TRUE(s->SetIfChanged("sourcePort", Value::Int(1)));
  EXPECT_EQ(put(s, "1", "10.0.0.2"), 2u);
  EXPECT_EQ(*s->Get("sourcePort"), Value::Text("1"));
  EXPECT_EQ(*s->Get("sourceIp"), Value::Text("10.0.0.2"));
  // Another session has slots of its own.
  EXPECT_EQ(put(other, "1", "10.0.0.2"), 2u);
  EXPECT_EQ(*store->Get(other->SessionID(), "sourceIp"), Value::Text("10.0.0.2"));
}

TEST_F(Sessions, NameNotInStoreTableIsRefused) {
  sessions::SessionManagerPtr other;
  SessionConfig c;
  EXPECT_TRUE(sessions::NewSessionManager("redis", c, other).Is(sessions::ErrProviderUnsupported()));
  EXPECT_FALSE(other);
  c.SessionProvider = "redis";
  EXPECT_EQ(sessions::InitSession(c, other).Text(), "provider unsupported");
}

TEST_F(Sessions, GCIntervalDefaultsWhenNotPositive) {
  struct Case {
    int64_t conf, want;
  } cases[] = {{0, 5}, {-1, 5}, {5, 5}, {7, 7}};
  for (const auto& c : cases) {
    conf.SessionGCInterval = c.conf;
    EXPECT_EQ(m->GCInterval(), common::rt::Dur(std::chrono::seconds(c.want))) << c.conf;
  }
}

int GCTasks() { return common::rt::RunningTasks()["GoRun(SessionGC)"]; }

// The configuration file is applied after the manager has started its ageing task: the interval it
// configures times the first pass too, not the one the task found when it began to wait.
TEST(SessionGC, FirstPassFollowsTheIntervalConfiguredAfterTheStart) {
  const int tasks = GCTasks();
  SessionConfig conf;
  conf.SessionGCInterval = 3600;
  std::atomic<int64_t> now{1000};
  sessions::ManagerOptions o;
  o.clock = [&] { return now.load(); };
  o.db = std::make_shared<sessions::db::MemDB>();
  sessions::SessionManagerPtr m;
  ASSERT_FALSE(sessions::NewSessionManager("memory", conf, m, o));
  SessionsRecorder rec;
  m->OnDestroyListener(&rec);
  auto r = std::make_unique<TestRequest>("GET", "/x");
  RecordingWriter w;
  SessionPtr s;
  ASSERT_FALSE(m->Start(w, r->req, s));
  now += 61;  // run out
  conf.SessionGCInterval = 1;
  EXPECT_EQ(rec.Take(1).front(), s);
  m.reset();
  WaitAnnouncersIdle();
  EXPECT_TRUE(common::rt::Eventually([tasks] { return GCTasks() == tasks; }));
}

// The worker's start-up: the manager's ageing task runs, reading the interval, while the configuration
// file is applied over the record it reads. The file's interval is in force after it, and ThreadSanitizer
// finds nothing between the file's commit and the task.
TEST(SessionGC, TheFileIsAppliedWhileTheTaskReadsTheInterval) {
  const int tasks = GCTasks();
  ziv::core::config::Configuration config;
  config.WebConf.SessionConf.SessionGCInterval = 1;
  std::atomic<int64_t> now{1000};
  sessions::ManagerOptions o;
  o.clock = [&] { return now.load(); };
  o.db = std::make_shared<sessions::db::MemDB>();
  sessions::SessionManagerPtr m;
  ASSERT_FALSE(sessions::NewSessionManager("memory", config.WebConf.SessionConf, m, o));
  SessionsRecorder rec;
  m->OnDestroyListener(&rec);
  // Two sessions run out, one after the other: each is ended by a pass, the second after the file.
  auto ageOne = [&] {
    auto r = std::make_unique<TestRequest>("GET", "/x");
    RecordingWriter w;
    SessionPtr s;
    ASSERT_FALSE(m->Start(w, r->req, s));
    now += 61;
    EXPECT_EQ(rec.Take(1).front(), s);
  };
  ageOne();
  std::shared_ptr<ziv::core::config::Configer> file;
  ASSERT_FALSE(ziv::core::config::NewConfigFromText(
      R"({"WebConf":{"SessionConf":{"SessionGCInterval":2,"SessionMaxNum":9}},"ServiceConf":{},"Active":[]})", file));
  config.AssignConfigFrom(*file);
  EXPECT_EQ(config.WebConf.SessionConf.SessionMaxNum, 9);
  EXPECT_EQ(m->GCInterval(), common::rt::Dur(std::chrono::seconds(2)));
  ageOne();
  m.reset();
  WaitAnnouncersIdle();
  EXPECT_TRUE(common::rt::Eventually([tasks] { return GCTasks() == tasks; }));
}

TEST(SessionGC, RunsAsResidentTaskUntilTheManagerEnds) {
  // The process-wide manager ages on after the test, reading its configuration: that lives as long as
  // the process, as the worker's does.
  static SessionConfig conf;
  SessionConfig conf2;
  sessions::SessionManagerPtr m, other;
  ASSERT_FALSE(sessions::InitSession(conf, m));
  EXPECT_EQ(sessions::ProcessSessionManager(), m);
  // Managers that earlier tests of the same process dropped end their tasks on the tasks' own threads.
  EXPECT_TRUE(common::rt::Eventually([] { return GCTasks() == 1; }));
  m.reset();  // not the last reference: the process-wide manager ages on
  EXPECT_EQ(GCTasks(), 1);

  ASSERT_FALSE(sessions::NewSessionManager("memory", conf2, other));
  EXPECT_EQ(GCTasks(), 2);
  other.reset();  // the last reference: its ageing task ends
  EXPECT_TRUE(common::rt::Eventually([] { return GCTasks() == 1; }));
}

// A thread's requests use the manager installed last: a thread that saw an earlier one moves on when
// it next asks, and keeps nothing of the earlier one then.
TEST(SessionGC, ThreadsFollowTheInstalledManager) {
  static SessionConfig conf;
  sessions::SessionManagerPtr first, second, seenThere;
  ASSERT_FALSE(sessions::InitSession(conf, first));
  EXPECT_EQ(sessions::ThreadSessionManager(), first);
  std::thread([&] { seenThere = sessions::ThreadSessionManager(); }).join();
  EXPECT_EQ(seenThere, first);
  std::weak_ptr<sessions::SessionManager> gone = first;
  ASSERT_FALSE(sessions::InitSession(conf, second));
  first.reset();
  seenThere.reset();
  EXPECT_FALSE(gone.expired());  // this thread has not asked since
  EXPECT_EQ(sessions::ThreadSessionManager(), second);
  EXPECT_EQ(sessions::ProcessSessionManager(), second);
  EXPECT_TRUE(gone.expired());
}

TEST_F(Sessions, ConcurrentRequestsRenewalAndAgeing) {
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(StartOk()->SessionID());
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        auto r = Req(ids[(i * 7 + t) % ids.size()]);
        RecordingWriter w;
        SessionPtr s;
        if (m->Start(w, r->req, s) || !s) continue;
        s->Set("k", Value::Int(i));
        (void)s->Get("k");
        if (i % 50 == t) m->Renew(w, r->req);
        if (i % 97 == t) s->UpdateState(1 - s->GetState());
      }
    });
  }
  ts.emplace_back([&] {
    while (!stop) {
      now += 1;
      m->Aging();
      m->VisitRelease([](const SessionPtr&) { return false; }, false);
    }
  });
  for (int t = 0; t < 6; ++t) ts[t].join();
  stop = true;
  ts.back().join();
  m->HandleServerShutdownEvent();
  EXPECT_EQ(m->GetActiveSession(), 0);
  WaitAnnouncersIdle();
}

// One client address holds at most kAnonymousPerAddress sessions not logged in: a new one ends its
// oldest (announced). Other addresses and logged-in sessions are untouched.
TEST_F(Sessions, SessionsNotLoggedInAreCappedPerClientAddress) {
  MakeByClient();
  std::vector<SessionPtr> a;
  for (size_t i = 0; i < sessions::kAnonymousPerAddress; ++i) a.push_back(From("10.0.0.1"));
  SessionPtr b = From("10.0.0.2");
  a[1]->UpdateState(sessions::kStateLogin);  // logged in: no longer counted, never ended
  EXPECT_EQ(m->GetActiveSession(), static_cast<int64_t>(sessions::kAnonymousPerAddress) + 1);
  WaitAnnouncersIdle();
  EXPECT_FALSE(rec.events.TryRecv());

  SessionPtr next = From("10.0.0.1");  // 63 counted: room without ending one
  EXPECT_EQ(m->GetActiveSession(), static_cast<int64_t>(sessions::kAnonymousPerAddress) + 2);
  SessionPtr more = From("10.0.0.1");  // 64 counted: the oldest not logged in ends
  auto ended = rec.Take(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], a[0]);
  SessionPtr fresh = StartOk(a[0]->SessionID());  // its cookie names nothing now (from no address)
  EXPECT_NE(fresh->SessionID(), a[0]->SessionID());
  EXPECT_EQ(m->GetActiveSession(), static_cast<int64_t>(sessions::kAnonymousPerAddress) + 3);
  for (int i = 0; i < 200; ++i) From("10.0.0.1");
  WaitAnnouncersIdle();
  // The logged-in session and the other address's stay; the address still holds 64 not logged in.
  std::map<std::string, int> live;
  m->Visit([&](const SessionPtr& s) {
    live[s == a[1] ? "login" : s == b || s == fresh ? "other" : "anonymous"]++;
    return true;
  });
  EXPECT_EQ(live["login"], 1);
  EXPECT_EQ(live["other"], 2);
  EXPECT_EQ(live["anonymous"], static_cast<int>(sessions::kAnonymousPerAddress));
  // Ageing forgets the addresses whose sessions have all ended.
  now += 3600;
  m->Aging();
  EXPECT_EQ(m->GetActiveSession(), 0);
  EXPECT_TRUE(From("10.0.0.1"));
}

// Sessions not logged in take at most three quarters of SessionMaxNum together: beyond that a new
// visitor takes the place of the oldest of the address holding the most, so a flood from a few
// addresses never turns a visitor away. A session pinned by a login in progress is never ended, by
// this rule or by the per-address one.
TEST_F(Sessions, SessionsNotLoggedInTakeAPartOfTheStoreAndPinnedOnesStay) {
  conf.SessionMaxNum = 8;
  ASSERT_EQ(sessions::AnonymousLimit(8), 6);
  MakeByClient();
  std::vector<SessionPtr> a, b;
  for (int i = 0; i < 4; ++i) a.push_back(From("10.0.1.1"));
  for (int i = 0; i < 2; ++i) b.push_back(From("10.0.1.2"));
  SessionPtr login = From("10.0.1.2");  // six not logged in: the seventh ends the oldest of 10.0.1.1
  EXPECT_EQ(rec.Take(1), std::vector<SessionPtr>{a[0]});
  login->UpdateState(sessions::kStateLogin);  // logged in: out of the part, never ended
  SessionPtr c1 = From("10.0.1.3");           // five not logged in: room
  WaitAnnouncersIdle();
  EXPECT_FALSE(rec.events.TryRecv());
  a[1]->Pin();                       // a login in progress
  SessionPtr c2 = From("10.0.1.3");  // 10.0.1.1 holds the most, its oldest is pinned: the next ends
  EXPECT_EQ(rec.Take(1), std::vector<SessionPtr>{a[2]});
  WaitAnnouncersIdle();
  EXPECT_FALSE(rec.events.TryRecv());
  std::set<SessionPtr> live;
  m->Visit([&](const SessionPtr& s) {
    live.insert(s);
    return true;
  });
  EXPECT_EQ(live, (std::set<SessionPtr>{a[1], a[3], b[0], b[1], login, c1, c2}));
  a[1]->Unpin();
}

TEST_F(Sessions, ThePerAddressCapNeverEndsAPinnedSession) {
  MakeByClient();
  std::vector<SessionPtr> a;
  for (size_t i = 0; i < sessions::kAnonymousPerAddress; ++i) a.push_back(From("10.0.2.1"));
  a[0]->Pin();  // waits for the AAA verdict
  From("10.0.2.1");
  EXPECT_EQ(rec.Take(1), std::vector<SessionPtr>{a[1]});
  SessionPtr again;
  RecordingWriter w;
  EXPECT_FALSE(m->Start(w, Req(a[0]->SessionID())->req, again));
  EXPECT_EQ(again, a[0]);
  a[0]->Unpin();
}

// The rules for sessions not logged in choose a session and then end it. A login that takes the
// chosen session meanwhile (it pins it, or it logs it in and lets go of its pin) keeps it: the rule
// ends the next one in its place. The login acts at the rule's warning line.
TEST_F(Sessions, SessionsNotLoggedInAreNeverEndedOnceALoginTakesThem) {
  const struct {
    const char* name;
    std::function<void(const SessionPtr&)> login;
  } logins[] = {
      {"a login pins it", [](const SessionPtr& s) { s->Pin(); }},
      {"a login logs it in and lets go of its pin",
       [](const SessionPtr& s) {
         s->Pin();
         s->UpdateState(sessions::kStateLogin);
         s->Unpin();
       }},
  };
  const struct {
    const char* name;
    int64_t maxNum;
    size_t held;       // sessions of 10.0.3.1 before the new one
    const char* from;  // the new session's address
    const char* line;  // the rule's warning
  } rules[] = {
      {"per address", 400, sessions::kAnonymousPerAddress, "10.0.3.1", "from 10.0.3.1 beyond 64, end session="},
      {"their part of the store", 8, 6, "10.0.3.2", "beyond their part, end the oldest from 10.0.3.1, session="},
  };
  auto& log = ziv::core::logs::testing::Capture();
  ziv::core::logs::SetSink(&log);  // the rule's line is the seam
  for (const auto& rule : rules) {
    for (const auto& login : logins) {
      SCOPED_TRACE(std::string(rule.name) + ": " + login.name);
      conf.SessionMaxNum = rule.maxNum;
      MakeByClient();
      std::vector<SessionPtr> a;
      for (size_t i = 0; i < rule.held; ++i) a.push_back(From("10.0.3.1"));
      int chosen = 0;
      log.OnLine([&](const std::string& m) {
        if (m.find(rule.line) != std::string::npos && chosen++ == 0) login.login(a[0]);
      });
      SessionPtr next = From(rule.from);
      log.OnLine(nullptr);
      EXPECT_GE(chosen, 1);
      const auto ended = rec.Take(1);
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0].get(), a[1].get());
      ExpectAnnounced(nullptr, false);
      EXPECT_EQ(StartOk(a[0]->SessionID()).get(), a[0].get());  // still found under its cookie
      if (a[0]->Pinned()) a[0]->Unpin();
    }
  }
}

// The ends of sessions not logged in (new visitors beyond their part of the store, a refused request's
// session) are announced on one task, one after another in the order they ended, however many come at
// once; a logged-in session's end is announced on a task of its own, never behind them.
TEST_F(Sessions, EndsOfSessionsNotLoggedInAreAnnouncedInOrderOnOneTask) {
  conf.SessionMaxNum = 8;  // six not logged in at most
  MakeByClient();
  rec.gate = std::make_shared<common::rt::Chan<int>>(1000);
  SessionPtr login = From("10.0.4.9");
  login->UpdateState(sessions::kStateLogin);
  SessionPtr refused = From("10.0.4.2");
  std::vector<SessionPtr> made;
  for (int i = 0; i < 5; ++i) made.push_back(From("10.0.4.1"));
  for (int i = 0; i < 40; ++i) made.push_back(From("10.0.4.1"));  // each ends the oldest
  m->Destroy(*std::make_unique<RecordingWriter>(), Req(refused->SessionID())->req);
  std::vector<SessionPtr> ended(made.begin(), made.begin() + 40);
  ended.push_back(refused);
  // The first announcement waits at the gate: one task holds them all.
  EXPECT_EQ(common::rt::RunningTasks()["DestroySession"], 1);
  m->Destroy(*std::make_unique<RecordingWriter>(), Req(login->SessionID())->req);
  EXPECT_EQ(common::rt::RunningTasks()["DestroySession"], 2);
  for (size_t i = 0; i < ended.size() + 1; ++i) rec.gate->Send(1);
  auto got = rec.Take(ended.size() + 1);
  ASSERT_EQ(got.size(), ended.size() + 1);
  // The logged-in session's announcement came among them, wherever its task ran.
  EXPECT_EQ(std::erase(got, login), 1u);
  EXPECT_TRUE(got == ended) << "announced out of the order they ended";
  ExpectAnnounced(nullptr, false);
  // Later ends start the task again.
  rec.gate.reset();
  From("10.0.4.1");  // room left by the refused one
  From("10.0.4.1");
  EXPECT_EQ(rec.Take(1), std::vector<SessionPtr>{made[40]});
}

// A listener that throws ends its announcing task; the ends waiting behind it are announced all the same.
TEST_F(Sessions, EndsWaitingBehindAThrowingListenerAreStillAnnounced) {
  struct Thrower : sessions::SessionDestroyListener {
    std::atomic<int> calls{0};
    void HandleSessionDestroyEvent(const SessionPtr&) override {
      if (calls++ == 0) throw std::runtime_error("listener fault");
    }
  } thrower;
  conf.SessionMaxNum = 8;
  MakeByClient();
  rec.gate = std::make_shared<common::rt::Chan<int>>(100);
  m->OnDestroyListener(&thrower);  // after the recorder: it runs once the gate lets the announcement go
  std::vector<SessionPtr> made;
  for (int i = 0; i < 6; ++i) made.push_back(From("10.0.5.1"));
  for (int i = 0; i < 3; ++i) From("10.0.5.1");
  for (int i = 0; i < 3; ++i) rec.gate->Send(1);
  EXPECT_EQ(rec.Take(3), (std::vector<SessionPtr>{made[0], made[1], made[2]}));
  WaitAnnouncersIdle();
  EXPECT_EQ(thrower.calls, 3);
}
