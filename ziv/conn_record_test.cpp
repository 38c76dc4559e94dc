// Connection records and limits: peer names, the per-address and per-session limits, HTTP/2 streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ziv/conn_record.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/http/testing.h"
#include "ziv/core/logs/capture.h"
#include "ziv/core/sessions/manager.h"
#include "ziv/server/conn/testing.h"
#include "ziv/server/http2/http2.h"

namespace ziv {
namespace {

namespace http = ziv::core::http;
using ziv::server::conn::testing::FakeServerConn;

std::string Name(const std::string& ip, int port) { return "/run/fe/" + ip + "#" + std::to_string(port) + "#3#192.168.0.1#443"; }

TEST(ConnIdentity, PeerNamesSplitIntoFiveFieldsOrNothing) {
  struct Case {
    std::string name, ip, port, vpn, dev, devPort, key;
  } cases[] = {
      {"/x/y/10.1.1.1#50000#3#192.168.0.1#443", "10.1.1.1", "50000", "3", "192.168.0.1", "443", "192.168.0.1:443-10.1.1.1:50000"},
      {"10.1.1.1#50000#3#192.168.0.1#443", "10.1.1.1", "50000", "3", "192.168.0.1", "443", "192.168.0.1:443-10.1.1.1:50000"},
      {"10.1.1.1#50000#3#192.168.0.1", "", "", "", "", "", ""},
      {"10.1.1.1#50000#3#192.168.0.1#443#9", "", "", "", "", "", ""},
      {"127.0.0.1:443", "", "", "", "", "", ""},
  };
  for (auto& c : cases) {
    auto id = ParseConnIdentity(c.name);
    EXPECT_EQ(id.clientIp, c.ip) << c.name;
    EXPECT_EQ(id.clientPort, c.port) << c.name;
    EXPECT_EQ(id.vpnId, c.vpn) << c.name;
    EXPECT_EQ(id.devIp, c.dev) << c.name;
    EXPECT_EQ(id.devPort, c.devPort) << c.name;
    EXPECT_EQ(id.Key(), c.key) << c.name;
  }
  http::Request r;
  std::string ip, port, vpn;
  GetClientIp(r, ip, port, vpn);  // no connection
  EXPECT_EQ(ip + port + vpn, "");
}

// The session values written from a request's peer name; "vpnID" only for a decimal integer (an
// optional sign, then digits).
namespace sessions = ziv::core::sessions;

// A session manager of the test's own (no ageing task).
sessions::SessionManagerPtr NewManager() {
  static ziv::core::config::SessionConfig conf;
  sessions::SessionManagerPtr m;
  sessions::ManagerOptions opts;
  opts.startGC = false;
  EXPECT_FALSE(sessions::NewSessionManager("memory", conf, m, opts));
  return m;
}

TEST(ConnRecords, SessionValuesFromThePeerName) {
  sessions::SessionManagerPtr m = NewManager();
  ASSERT_TRUE(m);
  struct Case {
    std::string vpn;
    bool written;
    int64_t want;
  } cases[] = {{"3", true, 3}, {"+3", true, 3}, {"-3", true, -3}, {"007", true, 7}, {"", false, 0}, {"3a", false, 0},
               {" 3", false, 0}, {"+", false, 0}, {"0x3", false, 0}, {"99999999999999999999", false, 0}};
  for (const auto& c : cases) {
    http::testing::TestRequest tr("GET", "/x");
    tr.conn.peer = "/run/fe/10.7.7.7#50001#" + c.vpn + "#192.168.0.9#8443";
    tr.req.Conn = &tr.conn;
    http::testing::RecordingWriter w;
    sessions::SessionPtr s;
    ASSERT_FALSE(m->Start(w, tr.req, s));
    auto t = ziv::core::context::NewTransaction();
    ziv::core::config::WebConfig wc;
    t->Init(w, tr.req, wc);
    t->SetSession(s);
    SetSession(*t);
    auto vpn = s->Get("vpnID");
    EXPECT_EQ(vpn.has_value(), c.written) << c.vpn;
    int64_t got = 0;
    if (vpn) {
      EXPECT_FALSE(vpn->ReadInt(got));
    }
    EXPECT_EQ(got, c.want) << c.vpn;
    std::string ip, port, dev, devPort;
    ASSERT_TRUE(s->Get("sourceIp") && s->Get("sourcePort") && s->Get("DstIp") && s->Get("DstPort"));
    s->Get("sourceIp")->ReadText(ip);
    s->Get("sourcePort")->ReadText(port);
    s->Get("DstIp")->ReadText(dev);
    s->Get("DstPort")->ReadText(devPort);
    EXPECT_EQ(ip + " " + port + " " + dev + " " + devPort, "10.7.7.7 50001 192.168.0.9 8443");
  }
}

TEST(ConnRecords, PerIpLimitClosesThe201stAndCountsItUntilItCloses) {
  std::vector<std::unique_ptr<FakeServerConn>> conns;
  uint64_t before = ConnRecordCount();
  for (int i = 0; i < kIpConnLimit + 1; ++i) {
    conns.push_back(std::make_unique<FakeServerConn>(Name("10.9.9.9", 1000 + i)));
    ConnRecord(conns.back().get());
  }
  for (int i = 0; i < kIpConnLimit; ++i) EXPECT_FALSE(conns[i]->shut) << i;
  EXPECT_TRUE(conns.back()->shut);
  EXPECT_EQ(ConnRecordCount(), before + kIpConnLimit);
  // The refused one counts until it has closed; then 200 are open and a new one is refused again,
  // while one more is admitted once an admitted connection has closed.
  ConnClose(conns.back().get());
  auto again = std::make_unique<FakeServerConn>(Name("10.9.9.9", 5000));
  ConnRecord(again.get());
  EXPECT_TRUE(again->shut);
  ConnClose(again.get());
  ConnClose(conns[0].get());
  auto third = std::make_unique<FakeServerConn>(Name("10.9.9.9", 5001));
  ConnRecord(third.get());
  EXPECT_FALSE(third->shut);
  ConnClose(third.get());
  for (int i = 1; i < kIpConnLimit; ++i) ConnClose(conns[i].get());
  EXPECT_EQ(ConnRecordCount(), before);
}

// A shutdown that fails is logged, at the per-address limit and at a session's ageing alike.
TEST(ConnRecords, FailedShutdownsAreLogged) {
  auto& log = ziv::core::logs::testing::Capture();
  log.Clear();
  std::vector<std::unique_ptr<FakeServerConn>> conns;
  for (int i = 0; i < kIpConnLimit + 1; ++i) {
    conns.push_back(std::make_unique<FakeServerConn>(Name("10.9.8.8", 1000 + i)));
    conns.back()->failShutdown = true;
    ConnRecord(conns.back().get());
  }
  EXPECT_EQ(log.LevelOf("close conn fail"), "Error");
  http::Request req;
  req.Conn = conns[0].get();
  BindConnToSession(req, "sessFail", true);
  SessionOnAging("sessFail");
  EXPECT_EQ(log.LevelOf("Conn close fail"), "Error");
  EXPECT_EQ(log.Count("close conn fail"), 1);
  EXPECT_EQ(log.Count("Conn close fail"), 1);
  for (auto& c : conns) ConnClose(c.get());
}

// Every distinct client address is counted while it has connections, and forgotten with its last.
TEST(ConnRecords, AddressesAreForgottenWithTheirLastConnection) {
  const size_t before = ConnAddressCount();
  const uint64_t records = ConnRecordCount();
  std::vector<std::unique_ptr<FakeServerConn>> conns;
  for (int i = 0; i < 1000; ++i) {
    conns.push_back(std::make_unique<FakeServerConn>(Name("10.33." + std::to_string(i / 250) + "." + std::to_string(i % 250), 7000)));
    ConnRecord(conns.back().get());
  }
  auto second = std::make_unique<FakeServerConn>(Name("10.33.0.0", 7001));  // a second one of an address
  ConnRecord(second.get());
  EXPECT_EQ(ConnAddressCount(), before + 1000);
  EXPECT_EQ(ConnRecordCount(), records + 1001);
  for (auto& c : conns) ConnClose(c.get());
  EXPECT_EQ(ConnAddressCount(), before + 1);
  ConnClose(second.get());
  EXPECT_EQ(ConnAddressCount(), before);
  EXPECT_EQ(ConnRecordCount(), records);
}

struct Bound {
  std::unique_ptr<FakeServerConn> conn;
  http::Request req;
};

std::vector<std::unique_ptr<Bound>> OpenConns(const std::string& ip, int n) {
  std::vector<std::unique_ptr<Bound>> v;
  for (int i = 0; i < n; ++i) {
    auto b = std::make_unique<Bound>();
    b->conn = std::make_unique<FakeServerConn>(Name(ip, 2000 + i));
    b->req.Conn = b->conn.get();
    ConnRecord(b->conn.get());
    v.push_back(std::move(b));
  }
  return v;
}

TEST(ConnRecords, SessionLimitBeforeAndAfterLogin) {
  // Not logged in: the 33rd bound connection ends the session; 32 do nothing.
  auto a = OpenConns("10.7.0.1", kSessionConnLimit + 1);
  for (int i = 0; i < kSessionConnLimit; ++i)
    EXPECT_EQ(BindConnToSession(a[i]->req, "sessA", false), SessionLimitAction::kNone) << i;
  EXPECT_EQ(GetSessionLen("sessA"), static_cast<size_t>(kSessionConnLimit));
  EXPECT_EQ(BindConnToSession(a.back()->req, "sessA", false), SessionLimitAction::kExpireSession);
  EXPECT_EQ(GetSessionAllConn("sessA").size(), static_cast<size_t>(kSessionConnLimit + 1));

  // Logged in: only a connection's first request beyond the limit is closed after its answer.
  auto b = OpenConns("10.7.0.2", kSessionConnLimit + 1);
  for (int i = 0; i < kSessionConnLimit; ++i) BindConnToSession(b[i]->req, "sessB", true);
  EXPECT_EQ(BindConnToSession(b.back()->req, "sessB", true), SessionLimitAction::kCloseAfterResponse);
  EXPECT_EQ(BindConnToSession(b[0]->req, "sessB", true), SessionLimitAction::kNone);
  // A connection whose next request belongs to another session moves to it.
  EXPECT_EQ(BindConnToSession(b[0]->req, "sessC", true), SessionLimitAction::kNone);
  EXPECT_EQ(GetSessionLen("sessB"), static_cast<size_t>(kSessionConnLimit));
  EXPECT_EQ(GetSessionLen("sessC"), 1u);

  // Ageing shuts down exactly the session's connections; the records go when they close.
  SessionOnAging("sessA");
  for (auto& x : a) EXPECT_TRUE(x->conn->shut);
  for (auto& x : b) EXPECT_FALSE(x->conn->shut);
  for (auto& x : a) ConnClose(x->conn.get());
  for (auto& x : b) ConnClose(x->conn.get());
  EXPECT_EQ(GetSessionLen("sessA"), 0u);
  EXPECT_EQ(GetSessionLen("sessB"), 0u);
  EXPECT_EQ(GetSessionLen("sessC"), 0u);
}

// The per-session limit ends a session that is not logged in. A login keeps its session: one that
// sets the logged-in state after the request looked at the state (at the limit's error line), and one
// waiting for its verdict, which pins the session (before the connections come, or at that line).
TEST(ConnRecords, SessionLimitNeverEndsASessionALoginHolds) {
  sessions::SessionManagerPtr m = NewManager();
  ASSERT_TRUE(m);
  auto& log = ziv::core::logs::testing::Capture();
  ziv::core::logs::SetSink(&log);  // the limit's line is the seam
  enum class Login { kNone, kStateAtLine, kPinnedBefore, kPinnedAtLine };
  const struct {
    Login login;
    const char* name;
    const char* ip;
    bool marked;
  } cases[] = {
      {Login::kNone, "no login", "10.7.0.4", true},
      {Login::kStateAtLine, "logged in at the line", "10.7.0.5", false},
      {Login::kPinnedBefore, "pinned before", "10.7.0.6", false},
      {Login::kPinnedAtLine, "pinned at the line", "10.7.0.7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = OpenConns(c.ip, kSessionConnLimit + 1);
    http::testing::TestRequest first("GET", "/x");
    http::testing::RecordingWriter w;
    sessions::SessionPtr s;
    ASSERT_FALSE(m->Start(w, first.req, s));
    std::optional<sessions::SessionPin> pin;
    if (c.login == Login::kPinnedBefore) pin.emplace(s);
    int lines = 0;
    log.OnLine([&](const std::string& line) {
      if (line.rfind("before login beyond limit sessionId is", 0) != 0 || lines++ > 0) return;
      if (c.login == Login::kStateAtLine) s->UpdateState(sessions::kStateLogin);
      if (c.login == Login::kPinnedAtLine) pin.emplace(s);
    });
    for (auto& b : a) {
      auto t = ziv::core::context::NewTransaction();
      ziv::core::config::WebConfig wc;
      t->Init(w, b->req, wc);
      t->SetSession(s);
      SetSession(*t);
    }
    log.OnLine(nullptr);
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(s->MarkedForRemoval(), c.marked);
    // Once the login has let go, the session is found as before.
    pin.reset();
    EXPECT_EQ(m->Holds(s), !c.marked);
    for (auto& b : a) ConnClose(b->conn.get());
  }
}

// A connection's later requests see what happened to the records meanwhile: connections of its
// session bound by others, its own detach, and a connection of the same name taking its record over.
TEST(ConnRecords, LaterRequestsSeeTheRecordsAsTheyChanged) {
  constexpr auto kNone = SessionLimitAction::kNone, kExpire = SessionLimitAction::kExpireSession;
  auto a = OpenConns("10.7.0.3", kSessionConnLimit + 1);
  EXPECT_EQ(BindConnToSession(a[0]->req, "sessD", false), kNone);
  EXPECT_EQ(BindConnToSession(a[0]->req, "sessD", false), kNone);
  EXPECT_EQ(GetSessionLen("sessD"), 1u);
  for (int i = 1; i < kSessionConnLimit; ++i) EXPECT_EQ(BindConnToSession(a[i]->req, "sessD", false), kNone) << i;
  EXPECT_EQ(BindConnToSession(a.back()->req, "sessD", false), kExpire);
  EXPECT_EQ(BindConnToSession(a[0]->req, "sessD", false), kExpire);
  EXPECT_EQ(BindConnToSession(a[1]->req, "sessD", true), kNone);  // logged in: not its first request

  DetachConnFromSession(a[0]->req);
  EXPECT_EQ(GetSessionLen("sessD"), static_cast<size_t>(kSessionConnLimit));
  EXPECT_EQ(GetSessionAllConn("sessD").size(), static_cast<size_t>(kSessionConnLimit));
  EXPECT_EQ(BindConnToSession(a[0]->req, "sessD", false), kExpire);
  EXPECT_EQ(GetSessionLen("sessD"), static_cast<size_t>(kSessionConnLimit + 1));

  // The record of a[0]'s name now belongs to the twin: a[0] counts for its session no more, and its
  // next request binds the record of its name.
  FakeServerConn twin(Name("10.7.0.3", 2000));
  ConnRecord(&twin);
  EXPECT_EQ(GetSessionLen("sessD"), static_cast<size_t>(kSessionConnLimit));
  EXPECT_EQ(BindConnToSession(a[0]->req, "sessE", true), kNone);
  EXPECT_EQ(BindConnToSession(a[0]->req, "sessE", true), kNone);
  EXPECT_EQ(GetSessionLen("sessE"), 1u);
  EXPECT_EQ(GetSessionLen("sessD"), static_cast<size_t>(kSessionConnLimit));
  http::Request tr;
  tr.Conn = &twin;
  EXPECT_EQ(BindConnToSession(tr, "sessE", true), kNone);
  EXPECT_EQ(GetSessionLen("sessE"), 1u);

  ConnClose(&twin);
  for (auto& x : a) ConnClose(x->conn.get());
  EXPECT_EQ(GetSessionLen("sessD"), 0u);
  EXPECT_EQ(GetSessionLen("sessE"), 0u);
}

// A connection that closes after a later one of the same name took its record leaves that record to it.
TEST(ConnRecords, AClosingConnectionLeavesTheRecordOfALaterOneOfItsName) {
  const uint64_t records = ConnRecordCount();
  FakeServerConn first(Name("10.7.0.9", 3000)), second(Name("10.7.0.9", 3000));
  ConnRecord(&first);
  ConnRecord(&second);
  ConnClose(&first);
  EXPECT_EQ(ConnRecordCount(), records + 1);
  http::Request r;
  r.Conn = &second;
  EXPECT_EQ(BindConnToSession(r, "sessF", true), SessionLimitAction::kNone);
  EXPECT_EQ(GetSessionLen("sessF"), 1u);
  ConnClose(&second);
  EXPECT_EQ(ConnRecordCount(), records);
  EXPECT_EQ(GetSessionLen("sessF"), 0u);
}

// A session's end reaches the connections that name it at that moment: not one that moved to another
// session, detached, or whose record a connection of the same name took over; and with a thousand
// sessions of a connection each, every end shuts its own connection alone.
TEST(ConnRecords, AgeingReachesTheConnectionsTheSessionHoldsNow) {
  auto c = OpenConns("10.7.0.9", 4);
  BindConnToSession(c[0]->req, "sessF", false);
  BindConnToSession(c[1]->req, "sessF", false);
  BindConnToSession(c[2]->req, "sessG", false);
  BindConnToSession(c[3]->req, "sessG", false);
  BindConnToSession(c[1]->req, "sessG", true);  // moves
  DetachConnFromSession(c[0]->req);
  FakeServerConn twin(Name("10.7.0.9", 2002));  // takes c[2]'s record over
  ConnRecord(&twin);
  EXPECT_EQ(GetSessionAllConn("sessF"), std::vector<std::string>{});
  auto g = GetSessionAllConn("sessG");
  std::sort(g.begin(), g.end());
  EXPECT_EQ(g, (std::vector<std::string>{Name("10.7.0.9", 2001), Name("10.7.0.9", 2003)}));
  SessionOnAging("sessF");
  for (auto& x : c) EXPECT_FALSE(x->conn->shut);
  SessionOnAging("sessG");
  EXPECT_FALSE(c[0]->conn->shut);
  EXPECT_TRUE(c[1]->conn->shut);
  EXPECT_FALSE(c[2]->conn->shut);
  EXPECT_TRUE(c[3]->conn->shut);
  EXPECT_FALSE(twin.shut);
  ConnClose(&twin);
  for (auto& x : c) ConnClose(x->conn.get());
  EXPECT_EQ(GetSessionAllConn("sessG"), std::vector<std::string>{});

  std::vector<std::vector<std::unique_ptr<Bound>>> many;
  for (int i = 0; i < 1000; ++i) {
    many.push_back(OpenConns("10.34." + std::to_string(i / 200) + "." + std::to_string(i % 200), 1));
    BindConnToSession(many.back()[0]->req, "many" + std::to_string(i), false);
  }
  for (int i = 0; i < 1000; i += 2) SessionOnAging("many" + std::to_string(i));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(many[i][0]->conn->shut.load(), i % 2 == 0) << i;
  for (auto& m : many) ConnClose(m[0]->conn.get());
  EXPECT_EQ(GetSessionLen("many1"), 0u);
}

TEST(ConnRecords, RequestWithoutRecordAppliesNoLimit) {
  FakeServerConn c(Name("10.6.0.1", 1));
  http::Request r;
  r.Conn = &c;
  EXPECT_EQ(BindConnToSession(r, "s", false), SessionLimitAction::kNone);
  EXPECT_EQ(GetSessionLen("s"), 0u);
}

class SharedConn : public ServerConn {
 public:
  explicit SharedConn(std::string name) : name_(std::move(name)) {}
  std::string PeerName() const override { return "10.5.0.1:4000"; }
  std::string IdentityName() const override { return name_; }
  bool IsClosed() override { return shut; }
  void Close() override { shut = true; }
  void NoKeepAlive() override { shut = true; }
  bool Shutdown() override {
    shut = true;
    return true;
  }
  bool IsClosedWithin(std::chrono::nanoseconds) override {
    peeked = true;
    return shut;
  }
  std::atomic<bool> shut{false}, peeked{false};

 private:
  std::string name_;
};

class StreamConn : public ziv::server::http2::Http2StreamConn {
 public:
  StreamConn(http::Conn* shared, int32_t id) : shared_(shared), id_(id) {}
  std::string PeerName() const override { return "10.5.0.1:4000"; }
  bool IsClosed() override { return ended; }
  void Close() override { ended = true; }
  void NoKeepAlive() override {}
  http::Conn* Shared() const override { return shared_; }
  int32_t StreamId() const override { return id_; }
  void AtEnd(std::function<void()> fn) override { atEnd = std::move(fn); }
  std::function<void()> atEnd;
  bool ended = false;

 private:
  http::Conn* shared_;
  int32_t id_;
};

TEST(Http2ConnRecords, StreamsShareTheRecordOfTheirConnection) {
  SharedConn tls("10.5.0.1#4000#0#10.5.0.254#443");
  ConnRecord(&tls);
  StreamConn s1(&tls, 1), s3(&tls, 3);
  http::Request r1, r3;
  r1.Conn = &s1;
  r3.Conn = &s3;
  std::string ip, port, vpn, dev, devPort;
  GetClientIp(r1, ip, port, vpn);
  GetRemoteIP(r1, dev, devPort);
  EXPECT_EQ(ip + "|" + port + "|" + vpn + "|" + dev + "|" + devPort, "10.5.0.1|4000|0|10.5.0.254|443");
  std::string key, cip;
  GetIpFromConn(s3, key, cip);
  EXPECT_EQ(key, "10.5.0.254:443-10.5.0.1:4000");
  // Both streams bind the one record, and each running stream counts for the session; the
  // connection is listed once. A stream counts until its handler returns.
  EXPECT_EQ(BindConnToSession(r1, "h2sess", false), SessionLimitAction::kNone);
  EXPECT_EQ(BindConnToSession(r3, "h2sess", false), SessionLimitAction::kNone);
  EXPECT_EQ(BindConnToSession(r3, "h2sess", false), SessionLimitAction::kNone);  // the same stream again
  EXPECT_EQ(GetSessionLen("h2sess"), 2u);
  EXPECT_EQ(GetSessionAllConn("h2sess"), std::vector<std::string>{"10.5.0.1#4000#0#10.5.0.254#443"});
  {
    auto all = AllSessionConns();
    ASSERT_EQ(all.count("h2sess"), 1u);
    EXPECT_EQ(all["h2sess"].len, 2u);
    EXPECT_EQ(all["h2sess"].names, GetSessionAllConn("h2sess"));
  }
  ASSERT_TRUE(s3.atEnd);
  s3.atEnd();
  EXPECT_EQ(GetSessionLen("h2sess"), 1u);
  // Ageing a session resets its running streams; the shared connection, which may carry other
  // sessions' streams, stays open, as do their streams.
  StreamConn other(&tls, 7);
  http::Request ro;
  ro.Conn = &other;
  EXPECT_EQ(BindConnToSession(ro, "h2other", false), SessionLimitAction::kNone);
  SessionOnAging("h2sess");
  EXPECT_TRUE(s1.ended);
  EXPECT_FALSE(s3.ended || other.ended || tls.shut);
  s1.atEnd();
  EXPECT_EQ(GetSessionLen("h2sess"), 0u);
  // The record names the last stream's session; ageing that one leaves the connection too.
  SessionOnAging("h2other");
  EXPECT_TRUE(other.ended);
  EXPECT_FALSE(tls.shut);
  other.atEnd();
  ConnClose(&tls);

  // A stream without a shared connection has no identity of five fields.
  StreamConn lone(nullptr, 5);
  EXPECT_FALSE(IdentifyConn(lone).ok);
}

// Running streams count against the per-session limit as connections do: 32 streams of one
// connection are within it, the 33rd ends a session that has not logged in; once they have returned
// the session is within its limit again.
TEST(Http2ConnRecords, RunningStreamsCountAgainstTheSessionLimit) {
  SharedConn tls("10.5.0.3#4002#0#10.5.0.254#443");
  ConnRecord(&tls);
  std::vector<std::unique_ptr<StreamConn>> streams;
  std::vector<std::unique_ptr<http::Request>> reqs;
  for (int i = 0; i <= kSessionConnLimit; ++i) {
    streams.push_back(std::make_unique<StreamConn>(&tls, 2 * i + 1));
    reqs.push_back(std::make_unique<http::Request>());
    reqs.back()->Conn = streams.back().get();
  }
  for (int i = 0; i < kSessionConnLimit; ++i)
    EXPECT_EQ(BindConnToSession(*reqs[i], "h2limit", false), SessionLimitAction::kNone) << i;
  EXPECT_EQ(BindConnToSession(*reqs.back(), "h2limit", false), SessionLimitAction::kExpireSession);
  EXPECT_EQ(GetSessionLen("h2limit"), static_cast<size_t>(kSessionConnLimit + 1));
  for (auto& st : streams) st->atEnd();
  EXPECT_EQ(GetSessionLen("h2limit"), 0u);
  // Logged in: a stream beyond the limit is answered and counts as a connection's first request.
  for (int i = 0; i < kSessionConnLimit; ++i) BindConnToSession(*reqs[i], "h2limit2", true);
  EXPECT_EQ(BindConnToSession(*reqs.back(), "h2limit2", true), SessionLimitAction::kCloseAfterResponse);
  for (auto& st : streams) st->atEnd();
  ConnClose(&tls);
}

TEST(Http2ConnRecords, IsConnClosedTestsTheStreamAndNeverPeeksTheSharedSocket) {
  SharedConn tls("10.5.0.2#4001#0#10.5.0.254#443");
  StreamConn s(&tls, 1);
  http::Request r;
  r.Conn = &s;
  EXPECT_FALSE(IsConnClosed(r, std::chrono::milliseconds(1)));
  s.ended = true;  // reset, or the connection has gone
  EXPECT_TRUE(IsConnClosed(r));
  EXPECT_FALSE(tls.peeked.load());
  EXPECT_FALSE(tls.shut.load());
}

}  // namespace
}  // namespace ziv
