// Connection records and limits, the HTTP/1.1 server over a Unix socket, the listeners and TLS set-up.
#include <gtest/gtest.h>

#include "common/rt/eventually.h"
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/rt/go.h"
#include "ziv/conn_record.h"
#include "ziv/server_http.h"
#include "ziv/server_listeners.h"
#include "ziv/server_tls.h"

namespace ziv {
namespace {

namespace http = ziv::core::http;

// A connection without a socket: Close and Shutdown both just set the flag, so a test sees that a
// connection was ended but not by which of the two.
class FakeServerConn : public ServerConn {
 public:
  explicit FakeServerConn(std::string name) : name_(std::move(name)) {}
  std::string PeerName() const override { return name_; }
  std::string IdentityName() const override { return name_; }
  bool IsClosed() override { return shut; }
  void Close() override { shut = true; }
  void NoKeepAlive() override {}
  void Shutdown() override { shut = true; }
  bool IsClosedWithin(std::chrono::nanoseconds) override { return shut; }
  std::atomic<bool> shut{false};

 private:
  std::string name_;
};

std::string Name(const std::string& ip, int port) { return "/run/fe/" + ip + "#" + std::to_string(port) + "#3#192.168.0.1#443"; }

// Whatever precedes the last slash is dropped, and exactly five fields are needed: four or six
// leave every field and the key empty. The key puts the device's address before the client's.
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
  // The joined text is empty only if all three values are.
  EXPECT_EQ(ip + port + vpn, "");
}

// Drives the per-address ceiling through refusal, closing and readmission, with a distinct port
// for each connection so that no two names are equal.
TEST(ConnRecords, PerIpLimitClosesThe201stAndCountsItUntilItCloses) {
  std::vector<std::unique_ptr<FakeServerConn>> conns;
  // The records are shared by the whole process, so the test measures against the count it finds
  // rather than against zero.
  uint64_t before = ConnRecordCount();
  for (int i = 0; i < kIpConnLimit + 1; ++i) {
    conns.push_back(std::make_unique<FakeServerConn>(Name("10.9.9.9", 1000 + i)));
    ConnRecord(conns.back().get());
  }
  for (int i = 0; i < kIpConnLimit; ++i) EXPECT_FALSE(conns[i]->shut) << i;
  EXPECT_TRUE(conns.back()->shut);
  // The refused connection has no record of its own, although it still counts towards its
  // address's ceiling.
  EXPECT_EQ(ConnRecordCount(), before + kIpConnLimit);
  // The refused one counts until it has closed; then 200 are open and a new one is refused again,
  // while one more is admitted once an admitted connection has closed.
  ConnClose(conns.back().get());
  auto again = std::make_unique<FakeServerConn>(Name("10.9.9.9", 5000));
  // The address had 201 connections and the refused one has closed, which leaves 200: this one is
  // refused too. Closing it and conns[0] brings the number to 199, so the third one fits.
  ConnRecord(again.get());
  EXPECT_TRUE(again->shut);
  ConnClose(again.get());
  ConnClose(conns[0].get());
  auto third = std::make_unique<FakeServerConn>(Name("10.9.9.9", 5001));
  ConnRecord(third.get());
  EXPECT_FALSE(third->shut);
  ConnClose(third.get());
  // Starts at 1 because conns[0] is already closed, as is the refused last one; closing either
  // again would count it twice.
  for (int i = 1; i < kIpConnLimit; ++i) ConnClose(conns[i].get());
  EXPECT_EQ(ConnRecordCount(), before);
}

// Keeps a connection together with the request that points at it, because req.Conn does not own
// it.
struct Bound {
  std::unique_ptr<FakeServerConn> conn;
  http::Request req;
};

// Opens and records n connections from one address. n must stay within the per-address ceiling, or
// the later ones come back already shut; the 33 used below are well under it.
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
  // The length counts bound connections, so it stands exactly at the limit before the next bind
  // goes over it.
  EXPECT_EQ(GetSessionLen("sessA"), static_cast<size_t>(kSessionConnLimit));
  EXPECT_EQ(BindConnToSession(a.back()->req, "sessA", false), SessionLimitAction::kExpireSession);
  // The connection that broke the limit is bound all the same, so ageing the session reaches it
  // too.
  EXPECT_EQ(GetSessionAllConn("sessA").size(), static_cast<size_t>(kSessionConnLimit + 1));

  // Logged in: only a connection's first request beyond the limit is closed after its answer.
  auto b = OpenConns("10.7.0.2", kSessionConnLimit + 1);
  for (int i = 0; i < kSessionConnLimit; ++i) BindConnToSession(b[i]->req, "sessB", true);
  EXPECT_EQ(BindConnToSession(b.back()->req, "sessB", true), SessionLimitAction::kCloseAfterResponse);
  // b[0] is bound already, so a further request on it draws no action even though the session is
  // now over its limit.
  EXPECT_EQ(BindConnToSession(b[0]->req, "sessB", true), SessionLimitAction::kNone);

  // Ageing shuts down exactly the session's connections; the records go when they close.
  SessionOnAging("sessA");
  for (auto& x : a) EXPECT_TRUE(x->conn->shut);
  for (auto& x : b) EXPECT_FALSE(x->conn->shut);
  // No server task stands behind these fakes to report the close, so the test does it.
  for (auto& x : a) ConnClose(x->conn.get());
  for (auto& x : b) ConnClose(x->conn.get());
  EXPECT_EQ(GetSessionLen("sessA"), 0u);
}

// The connection was never passed to ConnRecord: binding it must neither apply a limit nor create
// an entry for the session.
TEST(ConnRecords, RequestWithoutRecordAppliesNoLimit) {
  FakeServerConn c(Name("10.6.0.1", 1));
  http::Request r;
  r.Conn = &c;
  EXPECT_EQ(BindConnToSession(r, "s", false), SessionLimitAction::kNone);
  EXPECT_EQ(GetSessionLen("s"), 0u);
}

// The masked text keeps its length. An id of 24 characters is hidden completely, while one of 32
// shows three characters at each end.
TEST(ConnRecords, MaskKeepsAFewBytesOfLongIds) {
  EXPECT_EQ(MaskId(std::string(24, 'a')), std::string(24, '*'));
  EXPECT_EQ(MaskId("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"), "ABC**************************345");
  EXPECT_EQ(MaskId(""), "");
}

TEST(RequestHead, ParsesAndRefuses) {
  http::Request r;
  size_t used = 0;
  // The four bytes after the blank line belong to whatever follows the head, so they must not be
  // counted as consumed. The two spellings of X-A must end up under one name.
  std::string ok = "GET /a%20b/c?x=1&y=2 HTTP/1.1\r\nHost: dev:8443\r\nX-A: 1\r\nx-a: 2\r\n\r\nrest";
  ASSERT_EQ(ParseRequestHead(ok, r, used), 0);
  EXPECT_EQ(used, ok.size() - 4);
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Path, "/a b/c");
  EXPECT_EQ(r.RawQuery, "x=1&y=2");
  // RequestURI keeps the escape as it was sent, while Path above holds the decoded form.
  EXPECT_EQ(r.RequestURI, "/a%20b/c?x=1&y=2");
  EXPECT_EQ(r.Host, "dev:8443");
  EXPECT_EQ(r.Header.Values("X-A").size(), 2u);
  // The blank line is missing, so the head is incomplete rather than wrong.
  EXPECT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nHost: a\r\n", r, used), 1);
  // Each text departs from an acceptable request in one respect, so the status can be traced to
  // that. The last one carries a header value of 2 << 20 bytes, 2 MiB, which is over the size
  // limit.
  struct Bad {
    std::string text;
    int status;
  } bad[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400},                          // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},    // two Hosts
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},            // bad escape
      {"G@T / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
  };
  // Only the first 40 characters are printed, which keeps the 2 MiB value out of a failure
  // message.
  for (auto& b : bad) EXPECT_EQ(ParseRequestHead(b.text, r, used), b.status) << b.text.substr(0, 40);
}

// ---- a live server on a Unix socket ----

std::string TempSock(const std::string& tag) {
  // The process id keeps parallel runs apart. The path must stay short because sun_path is a small
  // fixed array.
  return "/tmp/h7t-" + std::to_string(::getpid()) + "-" + tag + ".sock";
}

// Returns a connected descriptor or -1. A bindName gives the client's end a path of its own, which
// the server sees as the peer name.
int Connect(const std::string& path, const std::string& bindName = "") {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!bindName.empty()) {
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    // The structure is zeroed, so the copied name is terminated as long as it is shorter than
    // sun_path.
    std::memcpy(me.sun_path, bindName.data(), bindName.size());
    ::unlink(bindName.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return -1;
  }
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
    ::close(fd);
    return -1;
  }
  // Bounds each recv to five seconds, so a missing answer fails the test instead of hanging it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end the
// test program. A fatal assertion here leaves only this helper, not the test that called it.
void Send(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }

// Reads one answer (header and a Content-Length or chunked body); "" at EOF.
std::string ReadAnswer(int fd, std::string& rest) {
  // Adds what arrives to rest; false on end of stream, error or time-out. rest belongs to the
  // caller because one recv may also bring the start of the next pipelined answer, which the next
  // call then needs.
  auto fill = [&] {
    char b[4096];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    rest.append(b, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = rest.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return "";
  std::string head = rest.substr(0, end + 4);
  rest.erase(0, end + 4);
  std::string body;
  auto clPos = head.find("Content-Length: ");
  if (clPos != std::string::npos) {
    // 16 is the length of "Content-Length: "; the conversion stops at the line end after the
    // digits.
    size_t n = std::stoul(head.substr(clPos + 16));
    while (rest.size() < n)
      if (!fill()) break;
    // If the stream ended early, this is the shorter body that did arrive.
    body = rest.substr(0, n);
    rest.erase(0, n);
  } else if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
    for (;;) {
      size_t le;
      while ((le = rest.find("\r\n")) == std::string::npos)
        if (!fill()) return head + body;
      size_t n = std::stoul(rest.substr(0, le), nullptr, 16);
      // A chunk is complete with its size line, its data and the line end after them. For
      // "5\r\nhello\r\n", le is 1 and 1 + 2 + 5 + 2 = 10 bytes are needed.
      while (rest.size() < le + 2 + n + 2)
        if (!fill()) return head + body;
      body += rest.substr(le + 2, n);
      rest.erase(0, le + 2 + n + 2);
      // The closing "0\r\n\r\n" has been erased by now, so rest begins at the next answer. Trailer
      // fields are not handled.
      if (n == 0) break;
    }
  }
  return head + body;
}

// Runs an HttpServer on a thread of its own and logs each state change with the peer name. The
// hook runs on the connections' tasks, so the log is guarded by mu.
struct LiveServer {
  std::string path;
  std::shared_ptr<HttpServer> srv;
  std::thread th;
  std::vector<std::pair<ConnState, std::string>> states;
  std::mutex mu;
  LiveServer(const std::string& tag, HttpHandler h) : path(TempSock(tag)) {
    HttpServerOptions o;
    o.handler = std::move(h);
    o.idleTimeout = std::chrono::seconds(5);
    o.readHeaderTimeout = std::chrono::seconds(5);
    o.connState = [this](ServerConn* c, ConnState s) {
      std::lock_guard<std::mutex> lk(mu);
      states.emplace_back(s, c->PeerName());
    };
    srv = std::make_shared<HttpServer>(o);
    // ListenUnix does not clear the path, so a socket left by an earlier run would make the bind
    // fail.
    RemoveSocketPath(path);
    int fd;
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns; it waits in the queue until Serve accepts it.
    EXPECT_FALSE(ListenUnix(path, fd));
    th = std::thread([this, fd] { srv->Serve(fd); });
  }
  ~LiveServer() {
    // Must precede the join: Serve keeps the thread busy until the server is closed.
    srv->Close();
    th.join();
    ::unlink(path.c_str());
  }
  int CountState(ConnState s) {
    std::lock_guard<std::mutex> lk(mu);
    return static_cast<int>(std::count_if(states.begin(), states.end(), [&](auto& x) { return x.first == s; }));
  }
};

using common::rt::Eventually;

// Sends four requests over one connection and checks the body forms, the peer name and the
// reported states along the way.
TEST(HttpServer, KeepAliveBodiesPeerNameAndStates) {
  std::string seenPeer;
  LiveServer s("ka", [&](http::ResponseWriter& w, http::Request& r) {
    seenPeer = r.Conn ? r.Conn->PeerName() : "";
    std::string body, err;
    // Seven bytes are fewer than the 11 of "hello world", so the body takes several reads.
    char buf[7];
    long n;
    while ((n = r.Body->Read(buf, sizeof buf, err)) > 0) body.append(buf, static_cast<size_t>(n));
    if (r.Path == "/stream") {
      w.Write("part1;");
      // Sends the first part before the full length is known, so this answer has to be chunked.
      // The JSON answer below is never flushed and gets a Content-Length.
      w.Flush();
      w.Write("part2");
      return;
    }
    w.GetHeader().Set("Content-Type", "application/json");
    w.Write("{\"m\":\"" + r.Method + "\",\"b\":\"" + body + "\",\"q\":\"" + r.RawQuery + "\"}");
  });
  std::string peer = "/tmp/h7c-" + std::to_string(::getpid()) + "/10.1.1.1#50000#0#192.168.0.1#443";
  // The peer name is a real path that the client binds, so its directory must exist first.
  std::filesystem::create_directories(std::filesystem::path(peer).parent_path());
  int fd = Connect(s.path, peer);
  ASSERT_GE(fd, 0);
  std::string rest;
  Send(fd, "GET /x?a=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string a = ReadAnswer(fd, rest);
  EXPECT_NE(a.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << a;
  // 28 is the length of the JSON text two lines below: 10 for the method with its brace, 7 for the
  // empty body, 10 for the query and 1 for the closing brace.
  EXPECT_NE(a.find("Content-Length: 28\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("{\"m\":\"GET\",\"b\":\"\",\"q\":\"a=1\"}"), std::string::npos) << a;
  EXPECT_EQ(seenPeer, peer);
  // Chunked request body and a pipelined second request on the same connection.
  Send(fd, "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
           "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  // Both answers may arrive in one recv; rest carries the second over to the next call.
  std::string b = ReadAnswer(fd, rest);
  EXPECT_NE(b.find("\"b\":\"hello world\""), std::string::npos) << b;
  std::string c = ReadAnswer(fd, rest);
  EXPECT_NE(c.find("Transfer-Encoding: chunked"), std::string::npos) << c;
  EXPECT_NE(c.find("part1;part2"), std::string::npos) << c;
  // Connection: close ends the connection after the answer.
  Send(fd, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string d = ReadAnswer(fd, rest);
  EXPECT_NE(d.find("Connection: close"), std::string::npos) << d;
  char x;
  // 0 is an orderly end of stream; a time-out would give -1.
  EXPECT_EQ(::recv(fd, &x, 1, 0), 0);
  ::close(fd);
  // The connection's own task reports the close, possibly after the client has seen the end of the
  // stream, so the test polls.
  EXPECT_TRUE(Eventually([&] { return s.CountState(ConnState::kClosed) == 1; }));
  EXPECT_EQ(s.CountState(ConnState::kNew), 1);
  // Of the four requests, the last asked for the connection to be closed, so it is not followed by
  // an idle state.
  EXPECT_EQ(s.CountState(ConnState::kIdle), 3);
  std::filesystem::remove_all(std::filesystem::path(peer).parent_path());
}

TEST(HttpServer, MalformedRequestsGet400AndHandlerFaults500) {
  LiveServer s("bad", [](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/throw") {
      // Written but not flushed, so the server can still discard it and answer 500.
      w.Write("partial");
      throw std::runtime_error("boom");
    }
    w.Write("ok");
  });
  int fd = Connect(s.path);
  std::string rest;
  Send(fd, "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string a = ReadAnswer(fd, rest);
  EXPECT_NE(a.find("HTTP/1.1 500 "), std::string::npos) << a;
  EXPECT_EQ(a.find("partial"), std::string::npos) << a;
  ::close(fd);
  fd = Connect(s.path);
  // Bytes left over from the first connection must not be taken for this one's answer.
  rest.clear();
  Send(fd, "GARBAGE\r\n\r\n");
  a = ReadAnswer(fd, rest);
  EXPECT_NE(a.find("HTTP/1.1 400 Bad Request"), std::string::npos) << a;
  ::close(fd);
}

TEST(HttpServer, IsConnClosedPeeksAndShutdownFromAnotherThreadEndsTheConnection) {
  // Steps the handler and the test past each other: 1 means that the handler for /gone is running,
  // 2 that the client has closed its end.
  std::atomic<int> phase{0};
  // Both start at the opposite of the expected value, so the checks pass only if the handler has
  // stored a result.
  std::atomic<bool> silentResult{true}, goneResult{false};
  std::atomic<ServerConn*> current{nullptr};
  LiveServer s("closed", [&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/silent") {
      // The client is still connected but sends nothing for the 50 ms, which must not be taken for
      // a close.
      silentResult = IsConnClosed(r, std::chrono::milliseconds(50));
      w.Write("ok");
    } else if (r.Path == "/gone") {
      phase = 1;
      // Holds the request open until the client has gone, so the check after it looks at a
      // connection that is already closed.
      EXPECT_TRUE(Eventually([&] { return phase.load() == 2; }));
      goneResult = IsConnClosed(r);
    } else {
      // The pointer is used after this handler has returned. That works because the connection
      // stays open between requests and still exists when the test shuts it down.
      current = dynamic_cast<ServerConn*>(r.Conn);
      w.Write("hold");
    }
  });
  int fd = Connect(s.path);
  std::string rest;
  Send(fd, "GET /silent HTTP/1.1\r\nHost: h\r\n\r\n");
  ReadAnswer(fd, rest);
  EXPECT_FALSE(silentResult);
  Send(fd, "GET /gone HTTP/1.1\r\nHost: h\r\n\r\n");
  // Waiting for the handler puts the close in the middle of the request, not before it.
  ASSERT_TRUE(Eventually([&] { return phase.load() == 1; }));
  ::close(fd);
  phase = 2;
  EXPECT_TRUE(Eventually([&] { return goneResult.load(); }));

  // Shutdown from another task: the idle connection ends, its own task closes it.
  fd = Connect(s.path);
  rest.clear();
  Send(fd, "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  ReadAnswer(fd, rest);
  ASSERT_NE(current.load(), nullptr);
  int closedBefore = s.CountState(ConnState::kClosed);
  current.load()->Shutdown();
  char x;
  // The client has not closed its end, so this end of stream comes from the server's side.
  EXPECT_EQ(::recv(fd, &x, 1, 0), 0);
  EXPECT_TRUE(Eventually([&] { return s.CountState(ConnState::kClosed) == closedBefore + 1; }));
  ::close(fd);
}

TEST(Listeners, RemoveSocketPathNeverFollowsALink) {
  std::string base = "/tmp/h7rm-" + std::to_string(::getpid());
  std::filesystem::create_directories(base + "/target");
  // This file shows whether the removal went through the link into its target.
  std::ofstream(base + "/target/keep") << "x";
  std::filesystem::create_directory_symlink(base + "/target", base + "/link");
  EXPECT_TRUE(RemoveSocketPath(base + "/link"));
  // symlink_status looks at the link itself; a plain exists would look at the target.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(base + "/link")));
  EXPECT_TRUE(std::filesystem::exists(base + "/target/keep"));
  std::filesystem::create_directories(base + "/dir/sub");
  EXPECT_TRUE(RemoveSocketPath(base + "/dir"));
  EXPECT_FALSE(std::filesystem::exists(base + "/dir"));
  // Nothing to remove counts as success.
  EXPECT_TRUE(RemoveSocketPath(base + "/missing"));
  std::filesystem::remove_all(base);
}

TEST(Listeners, UdsListenerServesReplacesAStaleDirectoryAndMaxSocketNum) {
  ziv::core::config::ListenConfig l;
  l.HTTPConf.Addr = TempSock("uds");
  l.MaxSocketNum = 2;
  // Puts a directory with an entry where the socket belongs, so the listener can bind only after a
  // recursive removal.
  std::filesystem::create_directories(l.HTTPConf.Addr + "/stale");
  auto srv = NewUdsServer(&l, [](http::ResponseWriter& w, http::Request&) { w.Write("hi"); });
  // An Error tests true when it holds a failure, so false means started.
  ASSERT_FALSE(srv->Start());
  EXPECT_TRUE(srv->IsStarted());
  EXPECT_EQ(srv->Address(), "");
  struct stat st;
  // lstat does not follow links, so the entry at the path must itself be a socket.
  ASSERT_EQ(::lstat(l.HTTPConf.Addr.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Two connections are served; the third is counted but closed at its next state change.
  std::vector<int> fds;
  for (int i = 0; i < 2; ++i) {
    std::string rest;
    fds.push_back(Connect(l.HTTPConf.Addr, "/tmp/h7m-" + std::to_string(::getpid()) + "-" + std::to_string(i)));
    Send(fds.back(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // Waiting for each answer makes sure that both connections are counted before the third
    // arrives.
    EXPECT_NE(ReadAnswer(fds.back(), rest).find("hi"), std::string::npos);
  }
  int third = Connect(l.HTTPConf.Addr, "/tmp/h7m-" + std::to_string(::getpid()) + "-9");
  Send(third, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string rest3;
  // The connection ends before any part of an answer has been sent.
  EXPECT_EQ(ReadAnswer(third, rest3), "");
  ::close(third);
  char x;
  srv->Stop();
  EXPECT_FALSE(srv->IsStarted());
  for (int fd : fds) {
    // MSG_DONTWAIT gives -1 while the connection is still open; polling goes on until the end of
    // the stream shows as 0.
    EXPECT_TRUE(Eventually([&] { return ::recv(fd, &x, 1, MSG_DONTWAIT) == 0; }));
    ::close(fd);
  }
  ::unlink(l.HTTPConf.Addr.c_str());
  // Covers the bound client names 0, 1 and 9; unlinking those that do not exist does no harm.
  for (int i = 0; i < 10; ++i) ::unlink(("/tmp/h7m-" + std::to_string(::getpid()) + "-" + std::to_string(i)).c_str());
}

TEST(Listeners, TlsListenerWithoutCertificateFailsAndNilConfigs) {
  ziv::core::config::ListenConfig l;
  l.EnableOverUDS = false;
  l.HTTPConf.Addr = "127.0.0.1";
  l.HTTPConf.Port = 0;
  // The null handler is never called, because the TLS context is built first and its failure ends
  // the start before a socket is opened.
  auto tls = NewTlsServer(&l, nullptr);
  auto err = tls->Start();
  ASSERT_TRUE(err);
  EXPECT_FALSE(tls->IsStarted());
  // A null configuration is reported before a serving task is launched, with a text for each kind
  // of listener.
  EXPECT_EQ(NewTlsServer(nullptr, nullptr)->Start().Text(), "http tls server listen config is nil");
  EXPECT_EQ(NewUdsServer(nullptr, nullptr)->Start().Text(), "http uds server listen config is nil");
  EXPECT_EQ(NewRedirectServer(nullptr)->Start().Text(), "http server listen config is nil");
}

TEST(Listeners, RedirectHandlerSendsGetToHttpsAndClosesPost) {
  auto h = RedirectHandler(8443);
  // A name with a port, an address without one and a bracketed IPv6 address: the old port goes and
  // 8443 takes its place.
  struct Case {
    std::string host, location;
  } cases[] = {{"dev.example:8080", "https://dev.example:8443"}, {"10.0.0.1", "https://10.0.0.1:8443"}, {"[::1]:80", "https://[::1]:8443"}};
  for (auto& c : cases) {
    // Keeps status, header and body in memory, so the handler can be called without a server.
    struct W : http::ResponseWriter {
      http::Header h;
      int status = 0;
      std::string body;
      http::Header& GetHeader() override { return h; }
      void WriteHeader(int s) override { status = s; }
      size_t Write(std::string_view d) override { body += d; return d.size(); }
      void Flush() override {}
      bool Finished() const override { return false; }
    } w;
    http::Request r;
    r.Method = "GET";
    r.Host = c.host;
    // Path and query are set to show that Location leaves them out.
    r.Path = "/a/b";
    r.RawQuery = "x=1";
    h(w, r);
    EXPECT_EQ(w.status, 303);
    EXPECT_EQ(w.h.Get("Location"), c.location);
  }
  FakeServerConn conn("x");
  http::Request post;
  post.Method = "POST";
  post.Conn = &conn;
  // Any status or body sets wrote, so the last check proves that the POST got no answer at all.
  struct W2 : http::ResponseWriter {
    http::Header h;
    bool wrote = false;
    http::Header& GetHeader() override { return h; }
    void WriteHeader(int) override { wrote = true; }
    size_t Write(std::string_view d) override { wrote = true; return d.size(); }
    void Flush() override {}
    bool Finished() const override { return false; }
  } w2;
  h(w2, post);
  EXPECT_TRUE(conn.shut);
  EXPECT_FALSE(w2.wrote);
}

TEST(Tls, VersionsAndCertificates) {
  ziv::core::config::HTTPConfig c;
  std::shared_ptr<SSL_CTX> ctx;
  // True means that an error came back: a TLS listener cannot be set up without a certificate.
  EXPECT_TRUE(BuildTlsContext(c, ctx));  // no certificate at all
  c.TLSCertFile = "/nonexistent/cert.pem";
  c.TLSKeyFile = "/nonexistent/key.pem";
  // Naming files is not enough; they have to be readable when the context is built.
  EXPECT_TRUE(BuildTlsContext(c, ctx));
  ziv::core::config::TlsCertificate cert;
  EXPECT_FALSE(ParseCertificate("not pem", "not pem", cert));
}

}  // namespace
}  // namespace ziv
