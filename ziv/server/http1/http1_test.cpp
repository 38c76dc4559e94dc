// The HTTP/1.1 engine over a Unix socket: request heads, keep-alive and pipelining, bodies, faults,
// connection states, peeking and shutdown from another thread, files sent as the client takes them.
#include "ziv/server/http1/http1.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/rt/chan.h"
#include "ziv/core/http/form.h"
#include "ziv/core/http/testing.h"
#include "ziv/server/conn/testing.h"
#include "ziv/server/http1/head.h"
#include "ziv/server/http1/head_testing.h"
#include "ziv/server/http1/seams.h"
#include "ziv/server/listen/listen.h"
#include "ziv/server/poll/budget.h"
#include "ziv/server/poll/descriptors.h"
#include "ziv/server/poll/pool.h"
#include "ziv/server/tls/tls.h"

namespace ziv::server::http1 {
namespace {

namespace http = ziv::core::http;
using namespace ziv::server::conn::testing;

TEST(RequestHead, ParsesAndRefuses) {
  http::Request r;
  size_t used = 0;
  std::string ok = "GET /a%20b/c?x=1&y=2 HTTP/1.1\r\nHost: dev:8443\r\nX-A: 1\r\nx-a: 2\r\n\r\nrest";
  ASSERT_EQ(ParseRequestHead(ok, r, used), 0);
  EXPECT_EQ(used, ok.size() - 4);
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Path, "/a b/c");
  EXPECT_EQ(r.RawQuery, "x=1&y=2");
  EXPECT_EQ(r.RequestURI, "/a%20b/c?x=1&y=2");
  EXPECT_EQ(r.Host, "dev:8443");
  EXPECT_EQ(r.Header.Values("X-A").size(), 2u);
  EXPECT_FALSE(r.Header.Has("Host"));  // it is r.Host, in any spelling
  ASSERT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nX-B: 1\r\nhOST: other\r\n\r\n", r, used), 0);
  EXPECT_EQ(r.Host, "other");
  EXPECT_FALSE(r.Header.Has("Host"));
  EXPECT_EQ(r.Header.Fields().size(), 1u);
  EXPECT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nHost: a\r\n", r, used), 1);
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
      // Transfer-Encoding must end in chunked, applied once; other codings are not understood; an
      // HTTP/1.0 request may not carry it.
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked,chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ,\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip , chunked\r\n\r\n", 501},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      // A request line that ends otherwise than in CRLF (a bare LF among them), or whose version is not of
      // the form HTTP/d.d, is malformed, whatever its version.
      {"GET / HTTP/1.1\nHost: a\n\n", 400},
      {"GET / HTTP/1.0\n\n", 400},
      {"GET / HTTP/2.0\nHost: a\n\n", 400},
      {"GET / HTTP/1.1\rHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1x\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTX/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/11.0\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\nX: 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\n\n\n", 400},
      {"GET / HTTP/3.1\r\nHost: a\r\n\r\n", 505},
  };
  for (auto& b : bad) EXPECT_EQ(ParseRequestHead(b.text, r, used), b.status) << b.text.substr(0, 40);
  EXPECT_EQ(ParseRequestHead("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n", r, used), 0);
  EXPECT_EQ(r.ContentLength, -1);
}

// What the connection reads of a parsed head besides the request: field values without the blanks
// around them, the longest names and values taken, and whether the connection stays open.
TEST(RequestHead, FieldsLimitsAndKeepAlive) {
  http::Request r;
  size_t used = 0;
  ASSERT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nHost: \t h \r\nX-T: \t a b \t\r\nX-E:\r\n\r\n", r, used), 0);
  EXPECT_EQ(r.Host, "h");
  EXPECT_EQ(r.Header.Get("X-T"), "a b");
  EXPECT_TRUE(r.Header.Has("X-E"));
  EXPECT_EQ(r.Header.Get("X-E"), "");
  struct Long {
    size_t name, value;
    int status;
  } longs[] = {{65533, 1, 0}, {65534, 1, 431}, {1, 65533, 0}, {1, 65534, 431}};
  for (const auto& l : longs) {
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\n" + std::string(l.name, 'n') + ": " + std::string(l.value, 'v') + "\r\n\r\n";
    EXPECT_EQ(ParseRequestHead(head, r, used), l.status) << l.name << " " << l.value;
  }
  struct Alive {
    std::string head;
    bool keep;
  } alive[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: x\r\nConnection: close\r\n\r\n", true},  // the first one counts
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection:\r\n\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nconnection: x, Keep-Alive\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection:\r\n\r\n", false},
  };
  for (const auto& a : alive) {
    Parser p(r);
    InitParser(p);
    ASSERT_EQ(FeedHead(p, a.head, used), 0) << a.head;
    EXPECT_EQ(p.KeepAlive(), a.keep) << a.head;
  }
}

// A trailer section of `total` bytes, its empty line included.
std::string Trailers(size_t total) {
  std::string t;
  size_t left = total - 2;
  while (left > 60000 + 7) {
    t += "X-T: " + std::string(60000 - 7, 't') + "\r\n";
    left -= 60000;
  }
  return t + "X-L: " + std::string(left - 7, 'l') + "\r\n\r\n";
}

// The body's framing as the connections read it, whatever the reads and the room: chunk sizes and their
// extensions, trailers, Content-Length; a chunk-size line past 4 KiB, or a trailer section past what
// the head leaves of the head's limit, is refused as soon as it is, so what waits for a line's end
// stays within the limit.
TEST(RequestBody, FramingCases) {
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string length = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: ";
  // A chunk of "hello" whose size line (its extensions and line end included) is n bytes long.
  auto sized = [](size_t n) { return "5;" + std::string(n - 4, 'e') + "\r\nhello\r\n"; };
  std::string endless;
  for (int i = 0; i < 300; ++i) endless += "X-T: " + std::string(4000, 't') + "\r\n";
  const size_t room = kMaxHeaderBytes - chunked.size();  // what the head leaves for trailers
  const struct {
    std::string what, request;
    int refused;
    bool done;
    std::string body;
  } cases[] = {
      {"chunks", chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 0, true, "hello world"},
      {"extensions and trailers", chunked + "5;a=1;b=\"x y\"\r\nhello\r\n000;last\r\nX-T: 1\r\nY:2\r\n\r\n", 0, true, "hello"},
      {"bytes after the body", chunked + "1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n", 0, true, "a"},
      {"a chunk not yet whole", chunked + "5\r\nhel", 0, false, "hel"},
      {"a size line at the limit", chunked + sized(4096) + "0\r\n\r\n", 0, true, "hello"},
      {"a size line past it", chunked + sized(4097) + "0\r\n\r\n", 400, false, ""},
      {"a later one past it", chunked + "1\r\na\r\n" + sized(4097) + "0\r\n\r\n", 400, false, "a"},
      {"a size line that never ends", chunked + "2;" + std::string(20000, 'e'), 400, false, ""},
      {"leading zeros past it", chunked + std::string(5000, '0') + "1\r\na\r\n0\r\n\r\n", 400, false, ""},
      {"the last chunk's line past it", chunked + "0;" + std::string(5000, 'e') + "\r\n\r\n", 400, false, ""},
      {"lines ending in a bare LF", chunked + "5\nhello\n0\n\n", 400, false, ""},
      {"a bare LF in an extension", chunked + "5;a\nb\r\nhello\r\n0\r\n\r\n", 400, false, ""},
      {"a CR without its LF", chunked + "5\rhello\r\n0\r\n\r\n", 400, false, ""},
      {"a size that is no number", chunked + "zz\r\n", 400, false, ""},
      {"a size past 64 bits", chunked + "10000000000000000\r\n", 400, false, ""},
      {"data without its line end", chunked + "2\r\nabX\r\n0\r\n\r\n", 400, false, "ab"},
      {"trailers at the head's limit", chunked + "0\r\n" + Trailers(room), 0, true, ""},
      {"trailers past it", chunked + "0\r\n" + Trailers(room + 1), 431, false, ""},
      {"trailers that never end", chunked + "3\r\nabc\r\n0\r\n" + endless, 431, false, "abc"},
      {"a trailer ending in a bare LF", chunked + "0\r\nX: 1\nY: 2\r\n\r\n", 400, false, ""},
      {"a trailer past a field's limit", chunked + "0\r\nX: " + std::string(70000, 'v') + "\r\n\r\n", 431, false, ""},
      {"a framing field among the trailers", chunked + "0\r\nContent-Length: 5\r\n\r\n", 400, false, ""},
      {"Content-Length", length + "5\r\n\r\nhelloGET", 0, true, "hello"},
      {"Content-Length not yet whole", length + "10\r\n\r\nhello", 0, false, "hello"},
  };
  const size_t reads[] = {SIZE_MAX, 1, 7, 8192};
  for (const auto& c : cases) {
    for (size_t read : reads) {
      if (read == 1 && c.request.size() > 100000) continue;  // a read per byte: long enough with the short ones
      for (size_t room : {size_t{1}, size_t{4096}}) {
        const auto got = testing::ReadRequest(c.request, room, [&] { return read; });
        const std::string where = c.what + ", reads of " + std::to_string(read) + ", room " + std::to_string(room);
        EXPECT_EQ(got.head, 0) << where;
        EXPECT_EQ(got.refused, c.refused) << where;
        EXPECT_EQ(got.done, c.done) << where;
        EXPECT_EQ(got.body, c.body) << where;
        EXPECT_TRUE(got.withinLimits) << where << ": " << got.mostWaiting << " bytes waited";
      }
    }
  }
}

// Trailer fields are read and counted, never merged into the request's fields: a front end that passes
// a body on as it is need not look at them.
TEST(RequestBody, TrailerFieldsAreNotTheRequests) {
  http::Request r;
  Parser p(r);
  InitParser(p);
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  size_t used = 0;
  ASSERT_EQ(FeedHead(p, head, used), 0);
  EXPECT_EQ(p.HeadBytes(), head.size());
  const std::string body = "1\r\na\r\n0\r\nCookie: SESSIONID=x\r\nHost: other\r\nX-T: 1\r\n\r\n";
  char room[16];
  std::string_view rest = body;
  // The size line, its data, then the last chunk with the trailer section in part: it waits, counted.
  BodyStep step = FeedBody(p, rest, room, sizeof room);
  rest.remove_prefix(step.used);
  step = FeedBody(p, rest, room, sizeof room);
  ASSERT_EQ(step.got, 1u);
  rest.remove_prefix(step.used);
  const std::string_view part = rest.substr(0, rest.size() - 6);
  step = FeedBody(p, part, room, sizeof room);
  EXPECT_EQ(step.used, 0u);
  EXPECT_EQ(step.status, 0);
  EXPECT_EQ(p.PendingTrailerBytes(), part.size() - 5);  // after "\r\n0\r\n"
  EXPECT_EQ(p.PendingTrailerLines(), 2u);
  step = FeedBody(p, rest, room, sizeof room);
  EXPECT_EQ(step.used, rest.size());
  EXPECT_TRUE(p.is_done());
  EXPECT_EQ(p.PendingTrailerBytes(), 0u);
  EXPECT_EQ(p.Hosts(), 1u);
  EXPECT_EQ(p.Host(), "h");
  EXPECT_FALSE(r.Header.Has("Cookie"));
  EXPECT_FALSE(r.Header.Has("X-T"));
  EXPECT_EQ(FillRequest(p, r), 0);
}

// ---- a live server on a Unix socket ----

std::string TempSock(const std::string& tag) {
  return "/tmp/h7t-" + std::to_string(::getpid()) + "-" + tag + ".sock";
}

struct LiveServer {
  std::string path;
  std::shared_ptr<HttpServer> srv;
  std::thread th;
  std::vector<std::pair<ConnState, std::string>> states;
  std::mutex mu;
  // tune: changes to the options (time-outs, TLS).
  LiveServer(const std::string& tag, Handler h, const std::function<void(Options&)>& tune = nullptr) : path(TempSock(tag)) {
    Options o;
    o.handler = std::move(h);
    o.idleTimeout = std::chrono::seconds(5);
    o.readHeaderTimeout = std::chrono::seconds(5);
    if (tune) tune(o);
    o.connState = [this](ServerConn* c, ConnState s) {
      std::lock_guard<std::mutex> lk(mu);
      states.emplace_back(s, c->PeerName());
    };
    srv = std::make_shared<HttpServer>(o);
    ziv::server::listen::RemoveSocketPath(path);
    int fd;
    EXPECT_FALSE(ziv::server::listen::ListenUnix(path, fd));
    th = std::thread([this, fd] { srv->Serve(fd); });
  }
  ~LiveServer() {
    srv->Close();
    th.join();
    // Connections end on the pool's threads and report to this object until then.
    EXPECT_TRUE(Eventually([&] { return srv->ConnCount() == 0; }));
    ::unlink(path.c_str());
  }
  int CountState(ConnState s) {
    std::lock_guard<std::mutex> lk(mu);
    return static_cast<int>(std::count_if(states.begin(), states.end(), [&](auto& x) { return x.first == s; }));
  }
};

// A head that arrives whole and plain is read in one pass; every head reads the same as through the
// tokenizer alone: status, bytes used, request line, Host, fields, framing, keep-alive.
TEST(RequestHead, WholeHeadsReadAsTheTokenizerReadsThem) {
  const std::string big(17 * 1024, 'x');
  const struct {
    std::string head;
    bool whole;
  } cases[] = {
      {"GET /user/bench HTTP/1.1\r\nHost: localhost\r\nUser-Agent: h2load\r\nCookie: SESSIONID=abc\r\n\r\n", true},
      {"GET /a%20b/c?x=1&y=%41 HTTP/1.1\r\nhost:h\r\nConnection: keep-alive\r\nUpgrade: websocket\r\n\r\nGET / HTTP/1.1\r\n", true},
      {"GET http://h2/x?y HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\nX-E:\r\nX-S:   \r\nX-T: \t a  b \t\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nX: y\r\n\r\n", true},                             // no Host: refused
      {"GET / HTTP/1.1\r\nHost: a\r\nHOST: b\r\n\r\n", true},               // two: refused
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close, upgrade\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: \r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: a b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nProxy-Connection: ,\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", false},
      {"POST / HTTP/1.1\r\nHost: a\r\ncontent-length: 0\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", false},            // folded line
      {"GET / HTTP/1.1\r\nHost: a\r\nX: caf\xc3\xa9\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: 0123456789abcdefghij\xc3\xa9\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: 0123456789abcdefg\th i j k l m n o p q r s\t \r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: 0123456789abcdefghijklmnopqrstu\x7fvw\r\n\r\n", false},
      {"GET /0123456789abcdefghijk\x01 HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET /0123456789abcdefghijklmnopqrstuvwxyz/0123456789?abcdefghijklmnopqrstuvwxyz HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET /caf\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"get / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", false},
      {"GET / HTTP/1.1\nHost: a\n\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX.Y: 1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n: 1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", false},                           // not whole yet
      {"GET / HTTP/1.1\r\nHost: a\r\n\rX", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + big + "\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    const auto one = testing::ReadHead(c.head, false), tok = testing::ReadHead(c.head, true);
    EXPECT_EQ(one.text, tok.text) << c.head;
    EXPECT_EQ(one.whole, c.whole) << c.head;
    EXPECT_FALSE(tok.whole);
  }
}

// Line ends are counted a vector at a time: every length and offset around the vector's width, and a
// text long enough that a lane would count past 255.
TEST(RequestHead, LineEndsAreCountedAtEveryLengthAndOffset) {
  std::string text;
  for (size_t i = 0; i < 9000; ++i) text += (i % 3 == 0 || i % 17 == 5) ? '\n' : static_cast<char>('a' + i % 7);
  text += std::string(5000, '\n');
  for (size_t off : {0, 1, 7, 15}) {
    for (size_t len = 0; len <= 80; ++len) {
      const std::string_view s = std::string_view(text).substr(off, len);
      ASSERT_EQ(CountLineEnds(s), static_cast<size_t>(std::count(s.begin(), s.end(), '\n'))) << off << " " << len;
    }
  }
  for (size_t len : {4079, 4080, 4081, 8191, 14000}) {
    const std::string_view s = std::string_view(text).substr(text.size() - len);
    EXPECT_EQ(CountLineEnds(s), static_cast<size_t>(std::count(s.begin(), s.end(), '\n'))) << len;
  }
}

TEST(HttpServer, KeepAliveBodiesPeerNameAndStates) {
  std::string seenPeer;
  LiveServer s("ka", [&](http::ResponseWriter& w, http::Request& r) {
    seenPeer = r.Conn ? r.Conn->PeerName() : "";
    std::string body, err;
    char buf[7];
    long n;
    while ((n = r.Body->Read(buf, sizeof buf, err)) > 0) body.append(buf, static_cast<size_t>(n));
    if (r.Path == "/stream") {
      w.Write("part1;");
      w.Flush();
      w.Write("part2");
      return;
    }
    w.GetHeader().Set("Content-Type", "application/json");
    w.Write("{\"m\":\"" + r.Method + "\",\"b\":\"" + body + "\",\"q\":\"" + r.RawQuery + "\"}");
  });
  std::string peer = "/tmp/h7c-" + std::to_string(::getpid()) + "/10.1.1.1#50000#0#192.168.0.1#443";
  std::filesystem::create_directories(std::filesystem::path(peer).parent_path());
  int fd = Connect(s.path, peer);
  ASSERT_GE(fd, 0);
  std::string rest;
  Send(fd, "GET /x?a=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string a = ReadAnswer(fd, rest);
  EXPECT_NE(a.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("Content-Length: 28\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("{\"m\":\"GET\",\"b\":\"\",\"q\":\"a=1\"}"), std::string::npos) << a;
  EXPECT_EQ(seenPeer, peer);
  // Chunked request body and a pipelined second request on the same connection.
  Send(fd, "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
           "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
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
  EXPECT_EQ(::recv(fd, &x, 1, 0), 0);
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return s.CountState(ConnState::kClosed) == 1; }));
  EXPECT_EQ(s.CountState(ConnState::kNew), 1);
  EXPECT_EQ(s.CountState(ConnState::kIdle), 3);
  std::filesystem::remove_all(std::filesystem::path(peer).parent_path());
}

// An upload's parts go with their request: the temporary file of a part too large for memory is removed
// once its answer is out, while its connection stays open for the next request.
TEST(HttpServer, AnUploadsTemporaryFilesGoWithItsRequest) {
  const std::filesystem::path dir = "/tmp/h1up-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::setenv("TMPDIR", dir.c_str(), 1), 0);
  auto files = [&] { return std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()); };
  LiveServer s("up", [&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path != "/upload") return (void)w.Write("next");
    auto err = http::ParseMultipartForm(r, 16, 1 << 20);
    w.Write(err ? "refused" : "files=" + std::to_string(files()));
  });
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n" +
                           std::string(4096, 'x') + "\r\n--b--\r\n";
  int fd = Connect(s.path);
  ASSERT_GE(fd, 0);
  std::string rest;
  Send(fd, "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string a = ReadAnswer(fd, rest);
  EXPECT_NE(a.find("files=1"), std::string::npos) << a;
  EXPECT_TRUE(Eventually([&] { return files() == 0; }));
  Send(fd, "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(ReadAnswer(fd, rest).find("next"), std::string::npos);
  ::close(fd);
  ::unsetenv("TMPDIR");
  std::filesystem::remove_all(dir);
}

// A value with line breaks never starts a field (or an answer) of its own on the wire.
TEST(HttpServer, LineBreaksInFieldValuesAreBlanked) {
  LiveServer s("split", [](http::ResponseWriter& w, http::Request&) {
    w.GetHeader().Set("X-Note", "a\r\nSet-Cookie: b=1\rc\n");
    w.GetHeader().Set("X-Plain", "p");
    w.Write("ok");
  });
  int fd = Connect(s.path);
  std::string rest;
  Send(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string a = ReadAnswer(fd, rest);
  EXPECT_NE(a.find("\r\nX-Note: a  Set-Cookie: b=1 c \r\nX-Plain: p\r\n"), std::string::npos) << a;
  EXPECT_EQ(a.find("\nSet-Cookie"), std::string::npos) << a;
  EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), "ok");
  ::close(fd);
}

// The head as sent: the handler's fields in their order, as they stood at WriteHeader; the framing
// fields the server adds take the place of a field of the same name or follow the handler's; a Date of
// the handler's stays the only one.
TEST(HttpServer, AnswerHeadsKeepTheHandlersFieldsAsTheyStoodAtWriteHeader) {
  LiveServer s("heads", [](http::ResponseWriter& w, http::Request& r) {
    http::Header& h = w.GetHeader();
    const std::string& p = r.Path;
    if (p == "/date") h.Set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
    if (p == "/length") h.Set("Content-Length", "2");
    if (p == "/te") h.Set("transfer-encoding", "gzip");
    if (p == "/conn") h.Set("Connection", "upgrade");
    h.Set("X-A", "1");
    if (p == "/nocontent") h.Set("Content-Length", "5");
    h.Set("X-B", "2");
    if (p == "/late" || p == "/nocontent") w.WriteHeader(p == "/late" ? 201 : 204);
    h.Set("X-Late", "1");
    h.Del("X-A");
    w.Write("hi");
    if (p == "/te" || p == "/flush") {
      w.Flush();
      w.Write("!");
    }
  });
  const struct {
    std::string request, head;
  } cases[] = {
      {"GET /plain HTTP/1.1", "HTTP/1.1 200 OK\r\nX-B: 2\r\nX-Late: 1\r\nContent-Length: 2\r\nDate: D\r\n\r\n"},
      {"GET /late HTTP/1.1", "HTTP/1.1 201 Created\r\nX-A: 1\r\nX-B: 2\r\nContent-Length: 2\r\nDate: D\r\n\r\n"},
      {"GET /nocontent HTTP/1.1", "HTTP/1.1 204 No Content\r\nX-A: 1\r\nX-B: 2\r\nDate: D\r\n\r\n"},
      {"GET /date HTTP/1.1", "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nX-B: 2\r\nX-Late: 1\r\nContent-Length: 2\r\n\r\n"},
      {"GET /length HTTP/1.1", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-B: 2\r\nX-Late: 1\r\nDate: D\r\n\r\n"},
      {"GET /flush HTTP/1.1", "HTTP/1.1 200 OK\r\nX-B: 2\r\nX-Late: 1\r\nTransfer-Encoding: chunked\r\nDate: D\r\n\r\n"},
      {"GET /te HTTP/1.1", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-B: 2\r\nX-Late: 1\r\nDate: D\r\n\r\n"},
      {"GET /conn HTTP/1.1\r\nConnection: close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-B: 2\r\nX-Late: 1\r\nContent-Length: 2\r\nDate: D\r\n\r\n"},
      {"GET /plain HTTP/1.0\r\nConnection: keep-alive",
       "HTTP/1.0 200 OK\r\nX-B: 2\r\nX-Late: 1\r\nContent-Length: 2\r\nConnection: keep-alive\r\nDate: D\r\n\r\n"},
  };
  for (const auto& c : cases) {
    int fd = Connect(s.path);
    std::string rest;
    Send(fd, c.request + "\r\nHost: h\r\n\r\n");
    std::string a = ReadAnswer(fd, rest);
    std::string head = a.substr(0, a.find("\r\n\r\n") + 4);
    // The server's own date is the only part that varies.
    if (size_t d = head.find("\r\nDate: "); d != std::string::npos && head.find(" 1970 ") == std::string::npos)
      head.replace(d + 8, head.find("\r\n", d + 2) - d - 8, "D");
    EXPECT_EQ(head, c.head) << c.request;
    ::close(fd);
  }
}

TEST(HttpServer, MalformedRequestsGet400AndHandlerFaults500) {
  LiveServer s("bad", [](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/throw") {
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
  rest.clear();
  Send(fd, "GARBAGE\r\n\r\n");
  a = ReadAnswer(fd, rest);
  EXPECT_NE(a.find("HTTP/1.1 400 Bad Request"), std::string::npos) << a;
  ::close(fd);
}

// A request head that arrives in pieces is read on as it comes (the server neither spins on the part
// it holds nor waits for more than the head).
TEST(HttpServer, HeadArrivingInPieces) {
  LiveServer s("pieces", [](http::ResponseWriter& w, http::Request& r) { w.Write("got " + r.Header.Get("X-Big").substr(0, 3)); });
  int fd = Connect(s.path);
  std::string rest;
  Send(fd, "GET /a HTTP/1.1\r\nHo");
  // The first bytes of a request make the connection active: the server holds half a head now.
  ASSERT_TRUE(Eventually([&] { return s.CountState(ConnState::kActive) == 1; }));
  const std::string big(60000, 'b');  // a head of many reads
  Send(fd, "st: h\r\nX-Big: " + big + "\r\n\r\n");
  std::string a = ReadAnswer(fd, rest);
  EXPECT_NE(a.find("HTTP/1.1 200 OK"), std::string::npos) << a.substr(0, 200);
  EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), "got bbb");
  // One value too long for a header field, though the head is within its limit.
  Send(fd, "GET /b HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70000, 'c') + "\r\n\r\n");
  a = ReadAnswer(fd, rest);
  EXPECT_NE(a.find("HTTP/1.1 431 Request Header Fields Too Large"), std::string::npos) << a.substr(0, 200);
  ::close(fd);
}

// Every status goes out with its reason phrase; the server's own refusals carry theirs as the body.
TEST(HttpServer, StatusLinesAndTheServersOwnAnswers) {
  LiveServer s("status", [](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(std::stoi(r.Path.substr(1)));
    w.Write("x");
  });
  struct Case {
    int status;
    std::string line;
  } cases[] = {
      {200, "HTTP/1.1 200 OK"},
      {409, "HTTP/1.1 409 Conflict"},
      {410, "HTTP/1.1 410 Gone"},
      {415, "HTTP/1.1 415 Unsupported Media Type"},
      {417, "HTTP/1.1 417 Expectation Failed"},
      {422, "HTTP/1.1 422 Unprocessable Entity"},
      {429, "HTTP/1.1 429 Too Many Requests"},
      {451, "HTTP/1.1 451 Unavailable For Legal Reasons"},
      {503, "HTTP/1.1 503 Service Unavailable"},
      {511, "HTTP/1.1 511 Network Authentication Required"},
      {570, "HTTP/1.1 570 status code 570"},
  };
  int fd = Connect(s.path);
  std::string rest;
  for (const auto& c : cases) {
    Send(fd, "GET /" + std::to_string(c.status) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string a = ReadAnswer(fd, rest);
    EXPECT_EQ(a.substr(0, a.find("\r\n")), c.line);
  }
  ::close(fd);
  struct Own {
    std::string request, answer;
  } own[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nExpect: tea\r\n\r\n", "HTTP/1.1 417 Expectation Failed"},
      {"GET / HTTP/1.2\r\nHost: h\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(2 << 20, 'a') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& o : own) {
    fd = Connect(s.path);
    rest.clear();
    ::send(fd, o.request.data(), o.request.size(), MSG_NOSIGNAL);
    std::string a = ReadAnswer(fd, rest);
    const std::string reason = o.answer.substr(13);
    EXPECT_EQ(a.substr(0, a.find("\r\n")), o.answer);
    EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), reason) << o.answer;
    ::close(fd);
  }
}

// A handler that writes more than the Content-Length it declared: the answer stops at the declared
// length and the connection closes, so a pipelined request is never answered out of step.
TEST(HttpServer, ContentLengthOverrunNeverReachesTheNextAnswer) {
  std::atomic<int> served{0};
  LiveServer s("overrun", [&](http::ResponseWriter& w, http::Request& r) {
    served.fetch_add(1);
    if (r.Path == "/over") {
      w.GetHeader().Set("Content-Length", "5");
      EXPECT_EQ(w.Write("01234"), 5u);
      EXPECT_EQ(w.Write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL"), 0u);
      return;
    }
    if (r.Path == "/bad") w.GetHeader().Set("Content-Length", "five");  // not a length: dropped
    w.Write("next");
  });
  int fd = Connect(s.path);
  std::string rest;
  Send(fd, "GET /over HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string a = ReadAnswer(fd, rest);
  EXPECT_NE(a.find("Content-Length: 5\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("Connection: close\r\n"), std::string::npos) << a;
  EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), "01234");
  char x;
  while (rest.empty()) {
    ssize_t n = ::recv(fd, &x, 1, 0);
    if (n <= 0) break;
    rest.push_back(x);
  }
  EXPECT_EQ(rest, "") << "bytes after the declared length";
  ::close(fd);
  EXPECT_EQ(served.load(), 1);
  // A length that is no number is not sent; the server frames the answer itself.
  fd = Connect(s.path);
  rest.clear();
  Send(fd, "GET /bad HTTP/1.1\r\nHost: h\r\n\r\n");
  a = ReadAnswer(fd, rest);
  EXPECT_EQ(a.find("five"), std::string::npos) << a;
  EXPECT_NE(a.find("Content-Length: 4\r\n"), std::string::npos) << a;
  ::close(fd);
}

// A handler that takes its connection over to close it (as the per-session connection limit does after
// the answer) has what it wrote sent first, as the whole answer, then the close: whatever its framing.
// Nothing goes out when it wrote nothing, or when another thread (a timer giving up on the request)
// takes the connection over.
TEST(HttpServer, WhatTheHandlerWroteGoesOutBeforeItsConnectionIsTakenOverAndClosed) {
  LiveServer s("takeover", [](http::ResponseWriter& w, http::Request& r) {
    const std::string p = r.Path;
    if (p == "/known") w.GetHeader().Set("Content-Length", "5");
    if (p == "/streamed") {
      w.Write("first");
      w.Flush();
    }
    if (p != "/nothing") w.Write(p == "/large" ? std::string(20000, 'x') : "hello");
    http::Conn* c = nullptr;
    if (p == "/elsewhere") std::thread([&] { c = w.Hijack(); }).join();
    else c = w.Hijack();
    ASSERT_NE(c, nullptr);
    c->Close();
    EXPECT_EQ(w.Write("after"), 0u);
  });
  const struct {
    std::string path, fields, wire;
    bool saysClose;  // the head tells the close (not one sent before the take-over)
  } cases[] = {
      {"/known", "Content-Length: 5\r\n", "hello", true},
      {"/unknown", "Content-Length: 5\r\n", "hello", true},
      {"/large", "Content-Length: 20000\r\n", std::string(20000, 'x'), true},
      {"/streamed", "Transfer-Encoding: chunked\r\n", "5\r\nfirst\r\n5\r\nhello\r\n0\r\n\r\n", false},
      {"/nothing", "", "", false},
      {"/elsewhere", "", "", false},
  };
  for (const auto& c : cases) {
    int fd = Connect(s.path);
    Send(fd, "GET " + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string got;
    char b[4096];
    ssize_t n;
    while ((n = ::recv(fd, b, sizeof b, 0)) > 0) got.append(b, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << c.path;  // the close
    ::close(fd);
    if (c.fields.empty()) {
      EXPECT_EQ(got, "") << c.path;
      continue;
    }
    const size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.path << ": " << got;
    const std::string head = got.substr(0, end + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("\r\n" + c.fields), std::string::npos) << head;
    EXPECT_EQ(head.find("\r\nConnection: close\r\n") != std::string::npos, c.saysClose) << head;
    EXPECT_EQ(got.substr(end + 4), c.wire) << c.path;
  }
  EXPECT_TRUE(Eventually([&] { return s.CountState(ConnState::kHijacked) == 6; }));
}

TEST(HttpServer, IsConnClosedPeeksAndShutdownFromAnotherThreadEndsTheConnection) {
  std::atomic<int> phase{0};
  std::atomic<bool> silentResult{true}, goneResult{false};
  std::atomic<ServerConn*> current{nullptr};
  LiveServer s("closed", [&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/silent") {
      silentResult = dynamic_cast<ServerConn*>(r.Conn)->IsClosedWithin(std::chrono::milliseconds(50));
      w.Write("ok");
    } else if (r.Path == "/gone") {
      phase = 1;
      EXPECT_TRUE(Eventually([&] { return phase.load() == 2; }));
      goneResult = dynamic_cast<ServerConn*>(r.Conn)->IsClosedWithin(std::chrono::milliseconds(100));
    } else {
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
  ASSERT_TRUE(Eventually([&] { return phase.load() == 1; }));
  ::close(fd);
  phase = 2;
  EXPECT_TRUE(Eventually([&] { return goneResult.load(); }));
  // The first connection has ended before the next one is counted (its close may come late on a slow
  // machine).
  ASSERT_TRUE(Eventually([&] { return s.CountState(ConnState::kClosed) == 1; }));

  // Shutdown from another task: the idle connection ends, its own task closes it.
  fd = Connect(s.path);
  rest.clear();
  Send(fd, "GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  ReadAnswer(fd, rest);
  ASSERT_NE(current.load(), nullptr);
  int closedBefore = s.CountState(ConnState::kClosed);
  current.load()->Shutdown();
  char x;
  EXPECT_EQ(::recv(fd, &x, 1, 0), 0);
  EXPECT_TRUE(Eventually([&] { return s.CountState(ConnState::kClosed) == closedBefore + 1; }));
  ::close(fd);
}

}  // namespace
}  // namespace ziv::server::http1

namespace ziv::server::http1 {
namespace {

// Handlers that block on every pool thread at once, and beyond the handler budget: new connections
// are still accepted and served, requests beyond the budget wait their turn (holding no thread) and
// are answered once a handler returns; nothing is lost.
TEST(HttpServer, BlockedHandlersAndTheBudget) {
  auto& pool = ziv::server::poll::Pool::Get();
  auto& budget = ziv::server::poll::Budget::Get();
  const int target = pool.Target();
  const int saved = budget.Size();
  budget.SetSize(target + 2);
  common::rt::Chan<int> gate(0);
  std::atomic<int> blocked{0};
  LiveServer s("block", [&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/block") {
      ++blocked;
      (void)gate.RecvFor(std::chrono::seconds(20));
    }
    w.Write("done " + r.Path);
  });
  // As many blocked handlers as the budget allows: more than the pool has threads waiting for input.
  std::vector<int> held;
  for (int i = 0; i < target + 2; ++i) {
    held.push_back(Connect(s.path));
    Send(held.back(), "GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return blocked.load() == target + 2; }))
      << blocked.load() << " blocked, " << budget.Running() << " running, " << budget.Queued() << " queued, "
      << pool.Threads() << " threads, " << pool.HandedOff() << " handed off, " << s.CountState(ConnState::kNew)
      << " new, " << s.CountState(ConnState::kActive) << " active";
  // The budget is spent: a further request is read and waits its turn.
  int waiting = Connect(s.path);
  Send(waiting, "GET /later HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return budget.Queued() == 1; }));
  // One handler returns: the waiting request runs.
  ASSERT_TRUE(gate.SendFor(1, std::chrono::seconds(5)));
  std::string rest;
  EXPECT_NE(ReadAnswer(waiting, rest).find("done /later"), std::string::npos);
  gate.Close();
  for (int fd : held) {
    std::string r;
    EXPECT_NE(ReadAnswer(fd, r).find("done /block"), std::string::npos);
    ::close(fd);
  }
  ::close(waiting);
  budget.SetSize(saved);
}

// A body of up to 64 KiB is read before the handler runs: a client that announces one and never sends
// it holds no unit of the budget, and one that waits for leave to send it gets it at once. A larger
// body streams to its handler.
TEST(HttpServer, SmallBodiesAreReadBeforeTheHandlerRuns) {
  auto& budget = ziv::server::poll::Budget::Get();
  std::atomic<int> started{0};
  common::rt::Chan<int> gate(0);
  LiveServer s("ahead", [&](http::ResponseWriter& w, http::Request& r) {
    ++started;
    std::string body, err;
    char buf[4096];
    long n;
    if (r.Path == "/wait") (void)gate.RecvFor(std::chrono::seconds(20));
    while ((n = r.Body->Read(buf, sizeof buf, err)) > 0) body.append(buf, static_cast<size_t>(n));
    w.Write(r.Path + " " + std::to_string(body.size()) + " " + body.substr(0, 5));
  });
  int stalled = Connect(s.path);
  Send(stalled, "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhello");
  ASSERT_TRUE(Eventually([&] { return s.CountState(ConnState::kActive) == 1; }));
  EXPECT_EQ(started.load(), 0);
  EXPECT_EQ(budget.Running(), 0);
  // Another client is served meanwhile; the stalled one's body completes and its handler reads it whole.
  int other = Connect(s.path);
  std::string rest;
  Send(other, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(ReadAnswer(other, rest).find("/x 0"), std::string::npos);
  Send(stalled, "world");
  std::string rest2;
  EXPECT_NE(ReadAnswer(stalled, rest2).find("/small 10 hello"), std::string::npos);
  // Leave to send the body comes before the handler; a pipelined request after the body is served next.
  Send(other, "POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  std::string cont;
  char c;
  while (cont.find("\r\n\r\n") == std::string::npos && ::recv(other, &c, 1, 0) == 1) cont += c;
  EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
  Send(other, "abcGET /y HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(ReadAnswer(other, rest).find("/e 3 abc"), std::string::npos);
  EXPECT_NE(ReadAnswer(other, rest).find("/y 0"), std::string::npos);
  // A chunked body of unknown length is read ahead as far as 64 KiB.
  Send(other, "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n");
  const int before = started.load();
  Send(stalled, "POST /wait HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n");
  // The large body's handler runs before its body comes, and holds its unit.
  ASSERT_TRUE(Eventually([&] { return started.load() == before + 1 && budget.Running() == 1; }));
  Send(other, "0\r\n\r\n");
  EXPECT_NE(ReadAnswer(other, rest).find("/c 4 abcd"), std::string::npos);
  ASSERT_TRUE(gate.SendFor(1, std::chrono::seconds(5)));
  Send(stalled, std::string(100000, 'z'));
  EXPECT_NE(ReadAnswer(stalled, rest2).find("/wait 100000 zzzzz"), std::string::npos);
  ::close(stalled);
  ::close(other);
}

// A body in 1-byte chunks reaches its handler in reads as large as what has come of it, not a chunk per
// read: the handler's 16 KiB reads are few, and the bytes come whole and in order.
TEST(HttpServer, ABodyInTinyChunksIsReadAsFarAsItHasCome) {
  const size_t chunks = 200000;
  std::string wire = "POST /t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", want;
  for (size_t i = 0; i < chunks; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    wire += "1\r\n";
    wire += c;
    wire += "\r\n";
    want += c;
  }
  wire += "0\r\n\r\n";
  LiveServer s("tiny", [&](http::ResponseWriter& w, http::Request& r) {
    std::string body, err;
    std::vector<char> buf(16 * 1024);
    long n;
    int reads = 0;
    while ((n = r.Body->Read(buf.data(), buf.size(), err)) > 0) {
      ++reads;
      body.append(buf.data(), static_cast<size_t>(n));
    }
    w.Write((n == 0 && body == want ? "whole " : "cut ") + std::to_string(reads));
  });
  int fd = Connect(s.path);
  ASSERT_GE(fd, 0);
  Send(fd, wire);  // the worker takes all of it before it answers
  std::string rest;
  const std::string a = ReadAnswer(fd, rest);
  const size_t at = a.find("whole ");
  ASSERT_NE(at, std::string::npos) << a;
  // 64 KiB read ahead of the handler, then at least what one read of the socket holds (8 KiB of the
  // wire: 1365 bytes of the body) per call; a read per chunk would be 134464 calls.
  EXPECT_LE(std::stoul(a.substr(at + 6)), chunks / 1000) << a;
  ::close(fd);
}

// Leave to send a body (100 Continue) is given only before the final answer has begun. A handler that
// answers without reading the body: no 100 after its answer, which says that the connection closes,
// and it does. One that reads the body once its answer has begun gets what the client sends unasked,
// with no 100 inside its answer. One that reads it first invites it, and the connection is kept.
TEST(HttpServer, NoContinueOnceTheFinalAnswerHasBegun) {
  const std::string big(40000, 'a');  // past the writer's buffer: the head goes out at once
  LiveServer s("cont", [&](http::ResponseWriter& w, http::Request& r) {
    auto readAll = [&] {
      std::string body, err;
      char buf[4096];
      long n;
      while ((n = r.Body->Read(buf, sizeof buf, err)) > 0) body.append(buf, static_cast<size_t>(n));
      return std::to_string(body.size()) + (n == 0 ? "" : " " + err);
    };
    if (r.Path == "/late") {
      w.Write(big);
      w.Write(" " + readAll());
    } else if (r.Path == "/read") {
      w.Write(readAll());
    } else {
      w.Write("unread");
    }
  });
  const std::string head = " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n";
  const std::string body(100000, 'b');
  auto readHead = [](int fd, std::string& got) {
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
  };
  {
    int fd = Connect(s.path);
    Send(fd, "POST /unread" + head);
    std::string rest;
    const std::string a = ReadAnswer(fd, rest);
    EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << a;
    EXPECT_NE(a.find("Connection: close\r\n"), std::string::npos) << a;
    EXPECT_TRUE(a.ends_with("\r\n\r\nunread")) << a;
    char more[64];
    const ssize_t n = ::recv(fd, more, sizeof more, 0);
    EXPECT_EQ(n, 0) << "after the answer: " << std::string(more, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(rest, "");
    ::close(fd);
  }
  {
    int fd = Connect(s.path);
    Send(fd, "POST /late" + head);
    std::string rest;
    readHead(fd, rest);
    EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << rest;
    Send(fd, body);  // unasked
    const std::string a = ReadAnswer(fd, rest);
    EXPECT_TRUE(a.ends_with("\r\n\r\n" + big + " 100000")) << a.substr(0, 200);
    EXPECT_EQ(a.find("100 Continue"), std::string::npos);
    ::close(fd);
  }
  {
    int fd = Connect(s.path);
    Send(fd, "POST /read" + head);
    std::string cont;
    readHead(fd, cont);
    EXPECT_EQ(cont, "HTTP/1.1 100 Continue\r\n\r\n");
    Send(fd, body);
    std::string rest;
    EXPECT_TRUE(ReadAnswer(fd, rest).ends_with("\r\n\r\n100000"));
    Send(fd, "GET /unread HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string next = ReadAnswer(fd, rest);
    EXPECT_TRUE(next.ends_with("\r\n\r\nunread")) << next;
    EXPECT_EQ(next.find("Connection: close"), std::string::npos) << next;
    ::close(fd);
  }
}

// What a request head holds beyond its free part counts against its client address's share of memory:
// past it the head is refused (431, closed), while another address's head is taken.
TEST(HttpServer, HeadsPastTheAddressShareAreRefused) {
  auto& budget = ziv::server::poll::Budget::Get();
  const int64_t saved = budget.MemoryLimit();
  budget.SetMemoryLimit(8 * 256 * 1024);  // a share of 256 KiB
  LiveServer s("share", [](http::ResponseWriter& w, http::Request& r) { w.Write("ok " + r.Path); });
  const std::string dir = "/tmp/h7s-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  auto named = [&](const std::string& ip, int port) {
    return Connect(s.path, dir + "/" + ip + "#" + std::to_string(port) + "#0#192.168.0.1#443");
  };
  // One head of 200 KiB is within the share; while it is held, a second one is not.
  int first = named("10.5.0.1", 1);
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "X-L" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  const std::string head1 = "GET /first HTTP/1.1\r\nHost: h\r\n" + lines;
  Send(first, head1);
  // All of it read from the socket and held before the second one comes: else the first head's last
  // reads could be the ones past the share.
  const int64_t whole = static_cast<int64_t>(head1.size() - ziv::server::poll::kFreeHold);
  ASSERT_TRUE(Eventually([&] {
    int unread = -1;
    return ::ioctl(first, SIOCOUTQ, &unread) == 0 && unread == 0 && budget.MemoryHeld() >= whole;
  })) << budget.MemoryHeld() << " of " << whole;
  int second = named("10.5.0.1", 2);
  // (The server may close before all of it is sent.)
  const std::string head = "GET /second HTTP/1.1\r\nHost: h\r\n" + lines + "\r\n";
  (void)::send(second, head.data(), head.size(), MSG_NOSIGNAL);
  std::string rest;
  std::string a = ReadAnswer(second, rest);
  EXPECT_NE(a.find("HTTP/1.1 431 "), std::string::npos) << a.substr(0, 100);
  char c;
  EXPECT_LE(::recv(second, &c, 1, 0), 0);  // closed (reset: the rest of its head was never read)
  // Another address, and the first head once complete.
  int other = named("10.5.0.2", 3);
  Send(other, "GET /other HTTP/1.1\r\nHost: h\r\n" + lines + "\r\n");
  EXPECT_NE(ReadAnswer(other, rest).find("ok /other"), std::string::npos);
  Send(first, "\r\n");
  std::string rest1;
  EXPECT_NE(ReadAnswer(first, rest1).find("ok /first"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return budget.MemoryHeld() == 0; }));
  for (int fd : {first, second, other}) ::close(fd);
  std::filesystem::remove_all(dir);
  budget.SetMemoryLimit(saved);
}

// Sends the text on a thread of its own (the server may close before it is all sent).
struct Sender {
  std::thread th;
  Sender(int fd, std::string text)
      : th([fd, t = std::move(text)] {
          for (size_t off = 0; off < t.size();) {
            ssize_t n = ::send(fd, t.data() + off, t.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
          }
        }) {}
  ~Sender() { th.join(); }
};

// The answers on fd up to its end (a reset after the last answer is an end).
std::vector<std::string> AllAnswers(int fd) {
  std::vector<std::string> all;
  std::string rest;
  for (std::string a; !(a = ReadAnswer(fd, rest)).empty();) all.push_back(a);
  return all;
}

// A chunk-size line past its limit (400) or a trailer section past the head's limit (431) is refused
// and the connection closed, whether the body is read before its handler runs or by the handler: a
// request pipelined after it is never answered. A handler that reads such a body gets an error; its
// answer, when it has not begun one, is the refusal; when it has, it ends and the connection closes.
TEST(HttpServer, ChunkLinesAndTrailersPastTheirLimitsAreRefused) {
  std::mutex mu;
  std::vector<std::string> reads;  // what each handler's reading of its body came to
  LiveServer s("framing", [&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/answered") {
      w.Write("early;");
      w.Flush();
    }
    std::string err;
    char buf[4096];
    long n;
    size_t total = 0;
    while ((n = r.Body->Read(buf, sizeof buf, err)) > 0) total += static_cast<size_t>(n);
    {
      std::lock_guard<std::mutex> lk(mu);
      reads.push_back(std::to_string(total) + (n < 0 ? " " + err : ""));
    }
    w.Write("read " + std::to_string(total));
  });
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  // Past the body read ahead of the handler (64 KiB): the rest is the handler's to read.
  const std::string large = "11170\r\n" + std::string(0x11170, 'b') + "\r\n";
  const std::string longLine = "2;" + std::string(20000, 'e') + "\r\nab\r\n0\r\n\r\n";
  std::string longTrailers = "0\r\n";
  for (int i = 0; i < 300; ++i) longTrailers += "X-T: " + std::string(4000, 't') + "\r\n";
  longTrailers += "\r\n";
  const std::string bad = "HTTP/1.1 400 Bad Request\r\n", big = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
  const struct {
    std::string path, body, answer, read;
  } cases[] = {
      {"/p", longLine, bad, ""},
      {"/p", "3\r\nabc\r\n" + longTrailers, big, ""},
      {"/p", large + longLine, bad, "70000 malformed body"},
      {"/p", large + longTrailers, big, "70000 request trailers too large"},
      {"/answered", large + longLine, "HTTP/1.1 200 OK\r\n", "70000 malformed body"},
  };
  for (const auto& c : cases) {
    const std::string what = c.path + " " + c.body.substr(0, 16) + "... " + c.answer;
    {
      std::lock_guard<std::mutex> lk(mu);
      reads.clear();
    }
    int fd = Connect(s.path);
    std::vector<std::string> answers;
    {
      Sender send(fd, "POST " + c.path + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body + next);
      answers = AllAnswers(fd);
    }
    ::close(fd);
    ASSERT_EQ(answers.size(), 1u) << what << (answers.size() > 1 ? answers[1].substr(0, 100) : "");
    EXPECT_EQ(answers[0].substr(0, c.answer.size()), c.answer) << what;
    if (c.path == "/answered") {
      EXPECT_EQ(answers[0].substr(answers[0].find("\r\n\r\n") + 4), "early;read 70000") << what;
    } else {
      EXPECT_NE(answers[0].find("\r\nConnection: close\r\n"), std::string::npos) << what << answers[0];
      const std::string reason = c.answer.substr(13, c.answer.size() - 15);
      EXPECT_EQ(answers[0].substr(answers[0].find("\r\n\r\n") + 4), reason) << what;
    }
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(reads, c.read.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.read}) << what;
  }
}

// A trailer section that waits for its end counts against its client address's share of memory as a
// head does: past it the request is refused (431, closed) and what it held is given back; within it the
// request is served, without the trailer's fields.
TEST(HttpServer, TrailersPastTheAddressShareAreRefused) {
  auto& budget = ziv::server::poll::Budget::Get();
  const int64_t saved = budget.MemoryLimit();
  budget.SetMemoryLimit(8 * 256 * 1024);  // a share of 256 KiB
  LiveServer s("trailers", [](http::ResponseWriter& w, http::Request& r) {
    std::string err;
    char buf[4096];
    size_t total = 0;
    for (long n; (n = r.Body->Read(buf, sizeof buf, err)) > 0;) total += static_cast<size_t>(n);
    w.Write(std::to_string(total) + (r.Header.Has("X-T") ? " with X-T" : ""));
  });
  const std::string dir = "/tmp/h7r-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string large = "11170\r\n" + std::string(0x11170, 'b') + "\r\n";
  int port = 0;
  for (const std::string& body : {std::string("1\r\na\r\n"), large}) {
    const std::string total = body.size() > 10 ? "70000" : "1";
    int fd = Connect(s.path, dir + "/10.6.0.1#" + std::to_string(++port) + "#0#192.168.0.1#443");
    std::string rest;
    Send(fd, head + body + "0\r\n" + Trailers(100 * 1024));
    std::string a = ReadAnswer(fd, rest);
    EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), total) << a.substr(0, 100);
    // Past the share: all of it read and held before it is refused.
    std::vector<std::string> answers;
    {
      Sender send(fd, head + body + "0\r\n" + Trailers(400 * 1024) + "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      std::string rest2 = rest;
      for (std::string b; !(b = ReadAnswer(fd, rest2)).empty();) answers.push_back(b);
    }
    ASSERT_EQ(answers.size(), 1u) << total;
    EXPECT_EQ(answers[0].substr(0, 13), "HTTP/1.1 431 ") << total;
    ::close(fd);
    EXPECT_TRUE(Eventually([&] { return budget.MemoryHeld() == 0; })) << budget.MemoryHeld();
  }
  std::filesystem::remove_all(dir);
  budget.SetMemoryLimit(saved);
}

// The process's gathering of request bodies for one test (put back as it was after it).
struct GatherBodies {
  GatherBodies(size_t most, BodyPace (*pace)()) { SetBodyGathering(most, pace); }
  ~GatherBodies() { SetBodyGathering(64 * 1024, nullptr); }
};

// The bytes gathered so far by the connections that went back to waiting for more of their bodies.
std::mutex g_gatheredMu;
std::vector<size_t> g_gathered;

// Notes every time a connection that gathers a body waits for more of it (for one test).
struct BodyWaits {
  BodyWaits() {
    seams::bodyWaits.store([](ServerConn*, size_t n) {
      std::lock_guard<std::mutex> lk(g_gatheredMu);
      g_gathered.push_back(n);
    });
  }
  ~BodyWaits() { seams::bodyWaits.store(nullptr); }
  // Sends s on fd and waits until its connection has gathered `total` bytes of its body and waits for more
  // (anything sent after this comes as another arrival).
  static void SendAndWait(int fd, const std::string& s, size_t total) {
    size_t from;
    {
      std::lock_guard<std::mutex> lk(g_gatheredMu);
      from = g_gathered.size();
    }
    Send(fd, s);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lk(g_gatheredMu);
      return std::find(g_gathered.begin() + static_cast<std::ptrdiff_t>(from), g_gathered.end(), total) != g_gathered.end();
    })) << total;
  }
};

// A body that fits in memory is gathered before its handler runs: while it comes, the request holds no
// thread and no unit of the handler budget, and its memory grows with what has come, not with what was
// announced. A body too large for memory streams to its handler, which runs before it comes.
TEST(HttpServer, GatheredBodiesHoldNoThreadAndGrowWithWhatHasCome) {
  GatherBodies gather(1 << 20, nullptr);
  BodyWaits waits;
  auto& budget = ziv::server::poll::Budget::Get();
  std::atomic<int> started{0};
  LiveServer s("gather", [&](http::ResponseWriter& w, http::Request& r) {
    ++started;
    std::string err;
    std::vector<char> buf(64 * 1024);
    size_t total = 0;
    int reads = 0;
    for (long n; (n = r.Body->Read(buf.data(), buf.size(), err)) > 0; ++reads) total += static_cast<size_t>(n);
    w.Write(r.Path + " " + std::to_string(total) + " " + std::to_string(reads));
  });
  const int64_t before = budget.MemoryHeld();
  int fd = Connect(s.path);
  BodyWaits::SendAndWait(fd, "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\nx", 1);
  EXPECT_EQ(started.load(), 0);
  EXPECT_EQ(budget.Running(), 0);
  EXPECT_EQ(budget.MemoryHeld(), before);  // a byte: within the request's free part
  BodyWaits::SendAndWait(fd, std::string(200000, 'y'), 200001);
  EXPECT_EQ(started.load(), 0);
  EXPECT_EQ(budget.Running(), 0);
  const int64_t held = budget.MemoryHeld() - before;
  EXPECT_GE(held, 200001 - static_cast<int64_t>(ziv::server::poll::kFreeHold));
  EXPECT_LE(held, 2 * 200001);
  Send(fd, std::string(799999, 'z'));
  std::string rest;
  const std::string a = ReadAnswer(fd, rest);
  const size_t at = a.find("/big 1000000 ");
  ASSERT_NE(at, std::string::npos) << a.substr(0, 200);
  EXPECT_LE(std::stoi(a.substr(at + 13)), 1000000 / (64 * 1024) + 2) << a;  // in reads as large as asked for
  EXPECT_EQ(started.load(), 1);
  EXPECT_TRUE(Eventually([&] { return budget.MemoryHeld() == before; })) << budget.MemoryHeld();
  // Beyond what is gathered.
  Send(fd, "POST /huge HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return started.load() == 2 && budget.Running() == 1; }));
  {
    Sender send(fd, std::string(2000000, 'h'));
    EXPECT_NE(ReadAnswer(fd, rest).find("/huge 2000000 "), std::string::npos);
  }
  ::close(fd);
}

BodyPace TestPace() { return {10000, 50, 10, std::chrono::nanoseconds(0)}; }

// A large body whose arrivals are small trickles: the tenth small arrival in a row hands it to its handler
// as it is, which then reads the rest as it comes. Whether cut so or gathered whole, a body reaches its
// handler in reads as large as asked for but for the small arrivals that end it, each in a read of its
// own, as a reader that waited for them would have had them: a handler that judges a body by its reads
// judges it as before. A large arrival starts the count again; a body not announced as large is never
// counted.
TEST(HttpServer, ATricklingBodyReachesItsHandlerAsItCame) {
  GatherBodies gather(1 << 20, &TestPace);
  BodyWaits waits;
  std::atomic<int> started{0};
  LiveServer s("trickle", [&](http::ResponseWriter& w, http::Request& r) {
    ++started;
    std::string err, sizes;
    char buf[16 * 1024];
    int64_t total = 0;
    for (long n; total < r.ContentLength && (n = r.Body->Read(buf, sizeof buf, err)) > 0; total += n)
      sizes += std::to_string(n) + ",";
    w.Write(sizes);
  });
  const std::vector<size_t> ten(10, 40), twelve(12, 40);
  std::vector<size_t> countedAgain(5, 40);
  countedAgain.push_back(1000);
  countedAgain.insert(countedAgain.end(), 9, 40);
  countedAgain.push_back(20000 - 5 * 40 - 1000 - 9 * 40);
  std::vector<size_t> notLarge = twelve;
  notLarge.push_back(10000 - 12 * 40);
  const struct {
    const char* what;
    size_t length;
    std::vector<size_t> arrivals;
    std::string reads;  // the handler's first reads
  } cases[] = {
      {"trickles", 20000, ten, "40,40,40,40,40,40,40,40,40,40,"},
      {"counted again", 20000, countedAgain, "16384,3616,"},
      {"ends small", 10200, {10000, 40, 40, 40, 40, 40}, "10000,40,40,40,40,40,"},
      {"not large", 10000, notLarge, "10000,"},
  };
  for (const auto& c : cases) {
    const int before = started.load();
    int fd = Connect(s.path);
    Send(fd, "POST /t HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n");
    size_t sent = 0;
    for (size_t i = 0; i < c.arrivals.size(); ++i) {
      sent += c.arrivals[i];
      if (i + 1 < c.arrivals.size()) {
        BodyWaits::SendAndWait(fd, std::string(c.arrivals[i], 'b'), sent);
        std::this_thread::sleep_for(kBodyArrival + std::chrono::milliseconds(5));  // the next is another arrival
      } else {
        Send(fd, std::string(c.arrivals[i], 'b'));
      }
    }
    if (sent < c.length) {
      // Cut short: the handler reads the rest as it comes.
      ASSERT_TRUE(Eventually([&] { return started.load() == before + 1; })) << c.what;
      Send(fd, std::string(c.length - sent, 'r'));
    }
    std::string rest;
    const std::string a = ReadAnswer(fd, rest);
    const std::string reads = a.substr(a.find("\r\n\r\n") + 4);
    EXPECT_EQ(reads.substr(0, c.reads.size()), c.reads) << c.what;
    int64_t total = 0;
    for (size_t at = 0, comma; (comma = reads.find(',', at)) != std::string::npos; at = comma + 1)
      total += std::stoll(reads.substr(at, comma - at));
    EXPECT_EQ(total, static_cast<int64_t>(c.length)) << c.what << ": " << reads;
    ::close(fd);
  }
}

BodyPace StallPace() { return {INT64_MAX, 0, 0, std::chrono::milliseconds(300)}; }

// A body whose client sends nothing for its pace's stall, or for the idle time-out, goes to its handler
// as far as it has come; the handler's wait for more counts from the body's last bytes, so a reader
// that waits no longer than that fails at once ("i/o timeout"), as one that had waited all along would.
TEST(HttpServer, ABodyThatSendsNothingForTooLongGoesToItsHandlerAsItIs) {
  const struct {
    BodyPace (*pace)();
    std::chrono::milliseconds idle, perRead;
  } cases[] = {
      {&StallPace, std::chrono::milliseconds(20000), std::chrono::milliseconds(300)},
      {nullptr, std::chrono::milliseconds(300), std::chrono::milliseconds(0)},
  };
  for (const auto& c : cases) {
    GatherBodies gather(1 << 20, c.pace);
    LiveServer s(
        "stall",
        [&](http::ResponseWriter& w, http::Request& r) {
          if (c.perRead.count() > 0) r.Body->SetReadTimeout(c.perRead);
          std::string err;
          char buf[4096];
          size_t total = 0;
          for (long n; (n = r.Body->Read(buf, sizeof buf, err)) > 0;) total += static_cast<size_t>(n);
          w.Write(std::to_string(total) + " " + err);
        },
        [&](Options& o) { o.idleTimeout = c.idle; });
    int fd = Connect(s.path);
    Send(fd, "POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: 20000\r\n\r\n" + std::string(100, 's'));
    std::string rest;
    const std::string a = ReadAnswer(fd, rest);
    EXPECT_TRUE(a.ends_with("\r\n\r\n100 i/o timeout")) << a;
    ::close(fd);
  }
}

// Gathered bodies count against their client address's share of memory. A body that needs more than is
// left gets it from the bodies of that address that wait for their clients, the one whose client has
// sent nothing for the longest first: it is answered 408 and closed. Bodies of other addresses go on.
// With nothing of the kind to give way (the share is held by a head), the body is refused: 503, closed.
TEST(HttpServer, GatheredBodiesGiveWayQuietestFirst) {
  auto& budget = ziv::server::poll::Budget::Get();
  const int64_t saved = budget.MemoryLimit();
  const int64_t before = budget.MemoryHeld();
  budget.SetMemoryLimit(8 * 512 * 1024);  // a share of 512 KiB: bodies of up to 256 KiB are gathered
  GatherBodies gather(1 << 20, nullptr);
  BodyWaits waits;
  LiveServer s("giveway", [](http::ResponseWriter& w, http::Request& r) {
    std::string err;
    char buf[16 * 1024];
    size_t total = 0;
    for (long n; (n = r.Body->Read(buf, sizeof buf, err)) > 0;) total += static_cast<size_t>(n);
    w.Write("got " + std::to_string(total));
  });
  const std::string dir = "/tmp/h7g-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  int port = 0;
  auto named = [&](const std::string& ip) {
    return Connect(s.path, dir + "/" + ip + "#" + std::to_string(++port) + "#0#192.168.0.1#443");
  };
  const std::string head = "POST /g HTTP/1.1\r\nHost: h\r\nContent-Length: 200000\r\n\r\n";
  // Eight bodies of one address, half of each: more than its share holds.
  std::vector<int> a;
  for (int i = 0; i < 8; ++i) {
    a.push_back(named("10.5.2.1"));
    BodyWaits::SendAndWait(a.back(), head + std::string(100000, 'a'), 100000);
  }
  auto record = budget.ClientOf("10.5.2.1");
  EXPECT_LE(record->Held(), budget.MemoryShare());
  std::string rest;
  const std::string first = ReadAnswer(a[0], rest);
  EXPECT_EQ(first.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << first.substr(0, 100);
  EXPECT_NE(first.find("\r\nConnection: close\r\n"), std::string::npos) << first;
  char x;
  EXPECT_LE(::recv(a[0], &x, 1, 0), 0);
  // Another address's body, and the last of the first address, once whole.
  int other = named("10.5.2.2");
  BodyWaits::SendAndWait(other, head + std::string(100000, 'o'), 100000);
  for (int fd : {other, a.back()}) {
    Send(fd, std::string(100000, 'c'));
    std::string r;
    EXPECT_TRUE(ReadAnswer(fd, r).ends_with("\r\n\r\ngot 200000"));
  }
  for (int fd : a) ::close(fd);
  ::close(other);
  ASSERT_TRUE(Eventually([&] { return record->Held() == 0; })) << record->Held();
  // A head of 400 KiB holds most of the address's share, and gives nothing way: the body is refused.
  int heavy = named("10.5.2.3");
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "X-L" + std::to_string(i) + ": " + std::string(1000, 'l') + "\r\n";
  Send(heavy, "GET /heavy HTTP/1.1\r\nHost: h\r\n" + lines);
  auto third = budget.ClientOf("10.5.2.3");
  ASSERT_TRUE(Eventually([&] { return third->Held() >= 400 * 1000 - static_cast<int64_t>(ziv::server::poll::kFreeHold); }));
  int refused = named("10.5.2.3");
  {
    Sender send(refused, head + std::string(200000, 'r'));
    const std::string r = ReadAnswer(refused, rest);
    EXPECT_EQ(r.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << r.substr(0, 100);
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
  }
  Send(heavy, "\r\n");
  std::string r;
  EXPECT_NE(ReadAnswer(heavy, r).find("got 0"), std::string::npos);
  for (int fd : {heavy, refused}) ::close(fd);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(Eventually([&] { return budget.MemoryHeld() == before; })) << budget.MemoryHeld();
  budget.SetMemoryLimit(saved);
}

// The connection that has waited longest for the rest of a request is the one shed; quiet connections
// and served ones are never.
TEST(HttpServer, ShedsTheOldestUnfinishedRequest) {
  LiveServer s("shed", [](http::ResponseWriter& w, http::Request&) { w.Write("ok"); });
  int quiet = Connect(s.path);
  int served = Connect(s.path);
  std::string rest;
  Send(served, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(ReadAnswer(served, rest).find("ok"), std::string::npos);
  EXPECT_EQ(s.srv->ShedOldestWaiting(), nullptr);
  int older = Connect(s.path);
  Send(older, "GET / HTTP/1.1\r\nHo");
  ASSERT_TRUE(Eventually([&] { return s.CountState(ConnState::kActive) == 2; }));
  int newer = Connect(s.path);
  Send(newer, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc");  // a body still to come
  ASSERT_TRUE(Eventually([&] { return s.CountState(ConnState::kActive) == 3; }));
  auto shed = s.srv->ShedOldestWaiting();
  ASSERT_NE(shed, nullptr);
  char c;
  EXPECT_EQ(::recv(older, &c, 1, 0), 0);
  ASSERT_NE(s.srv->ShedOldestWaiting(), nullptr);
  EXPECT_EQ(::recv(newer, &c, 1, 0), 0);
  EXPECT_EQ(s.srv->ShedOldestWaiting(), nullptr);
  EXPECT_EQ(::recv(quiet, &c, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(::recv(served, &c, 1, MSG_DONTWAIT), -1);
  for (int fd : {quiet, served, older, newer}) ::close(fd);
}

// Clients with two requests in flight each while handlers block (saying so, or found busy by the
// monitor) and their loops pass to other threads: every request is answered, in order, on its own
// connection, and no connection is left waiting for an event that went to the thread that left.
TEST(HttpServer, EveryRequestIsAnsweredWhileLoopsPassBetweenThreads) {
  using namespace std::chrono_literals;
  LiveServer s("handoff", [](http::ResponseWriter& w, http::Request& r) {
    if (r.Path.starts_with("/wait")) {
      common::rt::WillBlock();
      std::this_thread::sleep_for(1ms);
    } else if (r.Path.starts_with("/busy")) {
      auto until = std::chrono::steady_clock::now() + 25ms;
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    w.Write("done " + r.Path);
  });
  constexpr int kClients = 16, kRounds = 40;
  std::mutex mu;
  std::vector<std::string> faults;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      int fd = Connect(s.path);
      timeval tv{60, 0};  // a lost answer shows as a missing one, not as a slow one
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string rest;
      for (int i = 0; i < kRounds; ++i) {
        std::string paths[2];
        for (int k = 0; k < 2; ++k) {
          int pick = (c * 7 + i * 3 + k) % 20;
          paths[k] = (pick == 0 ? "/busy/" : pick < 8 ? "/wait/" : "/fast/") + std::to_string(c) + "/" +
                     std::to_string(i) + "/" + std::to_string(k);
        }
        std::string req = "GET " + paths[0] + " HTTP/1.1\r\nHost: h\r\n\r\nGET " + paths[1] + " HTTP/1.1\r\nHost: h\r\n\r\n";
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
          std::lock_guard<std::mutex> lk(mu);
          faults.push_back("send " + paths[0]);
          break;
        }
        for (auto& p : paths) {
          std::string a = ReadAnswer(fd, rest);
          if (a.find("\r\n\r\ndone " + p) == std::string::npos) {
            std::lock_guard<std::mutex> lk(mu);
            faults.push_back(p + ": " + a.substr(0, 80));
            i = kRounds;
            break;
          }
        }
      }
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << (faults.empty() ? "" : faults[0])
                              << "; " << ziv::server::poll::Pool::Get().HandedOff() << " handed off now";
}

}  // namespace
}  // namespace ziv::server::http1

// ---- files: sent after the handler, as the client takes them ----

namespace ziv::server::http1 {
namespace {

// The files of the tests' file service: 0 and 1 bytes, 8 MiB of varied bytes (more than a socket
// holds), and a sparse file of 4 GiB and 3 bytes (sizes and offsets past 32 bits) with a few bytes set.
struct Files {
  static constexpr int64_t kBig = 8 << 20;
  static constexpr int64_t kSparse = (int64_t{4} << 30) + 3;
  // On a memory file system where there is one: its holes read without filling the page cache.
  std::string dir = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm/h7f-" : "/tmp/h7f-") + std::to_string(::getpid());
  std::string big;
  std::map<int64_t, char> marks = {{0, 'a'}, {(int64_t{1} << 31) + 5, 'b'}, {(int64_t{1} << 32) + 1, 'c'}, {kSparse - 1, 'd'}};
  Files() {
    ::signal(SIGPIPE, SIG_IGN);  // as in the worker: a write to a client that has gone fails
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Write("empty", "");
    Write("one", "x");
    big.resize(kBig);
    uint32_t x = 7;
    for (char& c : big) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 23);
    }
    Write("big", big);
    int fd = ::open((dir + "/sparse").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_EQ(::ftruncate(fd, kSparse), 0);
    for (auto [at, c] : marks) EXPECT_EQ(::pwrite(fd, &c, 1, at), 1);
    ::close(fd);
  }
  ~Files() { std::filesystem::remove_all(dir); }
  void Write(const std::string& name, std::string_view data) const {
    int fd = ::open((dir + "/" + name).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  // Whether piece holds the bytes of the named file from at on.
  bool Matches(const std::string& name, int64_t at, std::string_view piece) const {
    if (name != "sparse") {
      const std::string_view whole = name == "big" ? std::string_view(big) : name == "one" ? "x" : "";
      return at >= 0 && static_cast<size_t>(at) + piece.size() <= whole.size() && whole.substr(at, piece.size()) == piece;
    }
    static const std::string zeros(1 << 20, '\0');
    int64_t pos = at;
    size_t i = 0;
    while (i < piece.size()) {
      auto m = marks.lower_bound(pos);
      const size_t plain = std::min<size_t>({piece.size() - i, zeros.size(),
                                             m == marks.end() ? SIZE_MAX : static_cast<size_t>(m->first - pos)});
      if (plain == 0) {
        if (piece[i] != m->second) return false;
        ++i, ++pos;
        continue;
      }
      if (std::memcmp(piece.data() + i, zeros.data(), plain) != 0) return false;
      i += plain;
      pos += static_cast<int64_t>(plain);
    }
    return pos <= kSparse;
  }
};

// The file service as the static pages call it; counts the handlers that have returned, and, with out,
// the answers that have gone out (or could not: ResponseWriter::AfterAnswer). "/chunked"
// and "/small" hand over part of a file without a length and write after it; "/over" more than its length;
// "/twice" two parts; "/cut" a file, then takes the connection over and closes it.
Handler FileService(const Files& f, std::atomic<int>& returned, std::atomic<int>* out = nullptr) {
  return [&f, &returned, out](http::ResponseWriter& w, http::Request& r) {
    if (out) w.AfterAnswer([out] { ++*out; });
    const std::string p = r.Path;
    const std::string path = f.dir + (p == "/chunked" || p == "/small" || p == "/over" || p == "/twice" || p == "/cut" ? "/big" : p);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      w.WriteHeader(404);
    } else if (p == "/chunked" || p == "/small") {
      const int64_t n = p == "/small" ? 5000 : 50000;
      EXPECT_EQ(w.WriteFile(fd, 100, n), n);
      w.Write("!end");
    } else if (p == "/over") {
      w.GetHeader().Set("Content-Length", "10");
      EXPECT_EQ(w.WriteFile(fd, 0, 100), 10);
    } else if (p == "/twice") {
      w.GetHeader().Set("Content-Length", "300");
      EXPECT_EQ(w.WriteFile(fd, 0, 100), 100);
      EXPECT_EQ(w.WriteFile(fd, 1000, 200), 200);
    } else if (p == "/cut") {
      w.GetHeader().Set("Content-Length", std::to_string(st.st_size));
      w.WriteFile(fd, 0, st.st_size);
      if (http::Conn* c = w.Hijack()) c->Close();
    } else {
      http::ServeContent(w, r, fd, st, path, nullptr);
    }
    if (fd >= 0) ::close(fd);
    ++returned;
  };
}

// A client's byte stream: a Unix socket, with TLS over it when ssl is set.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;
  long Recv(char* b, size_t n) {
    return ssl ? SSL_read(ssl, b, static_cast<int>(n)) : static_cast<long>(::recv(fd, b, n, 0));
  }
  void Send(std::string_view s) {
    if (ssl) ASSERT_EQ(SSL_write(ssl, s.data(), static_cast<int>(s.size())), static_cast<int>(s.size()));
    else ziv::server::conn::testing::Send(fd, std::string(s));
  }
};

// One answer as read: its head, its body's length, whether every piece of the body matched, and whether
// the stream ended within it.
struct Got {
  std::string head;
  int64_t length = 0;
  bool matches = true, ended = false;
};

// Reads one answer: the head, then a body of the head's Content-Length, a chunked one, or none (noBody:
// an answer to HEAD), checking each piece with match(offset in the body, bytes).
Got ReadFileAnswer(Stream& s, std::string& rest, const std::function<bool(int64_t, std::string_view)>& match,
                   bool noBody = false) {
  Got g;
  std::vector<char> buf(1 << 20);
  auto fill = [&] {
    long n = s.Recv(buf.data(), buf.size());
    if (n <= 0) return false;
    rest.append(buf.data(), static_cast<size_t>(n));
    return true;
  };
  auto take = [&](size_t n) {
    if (!match(g.length, std::string_view(rest).substr(0, n))) g.matches = false;
    g.length += static_cast<int64_t>(n);
    rest.erase(0, n);
  };
  size_t end;
  while ((end = rest.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      g.ended = true;
      return g;
    }
  }
  g.head = rest.substr(0, end + 4);
  rest.erase(0, end + 4);
  if (noBody || g.head.starts_with("HTTP/1.1 304")) return g;
  if (auto at = g.head.find("\r\nContent-Length: "); at != std::string::npos) {
    const int64_t want = std::stoll(g.head.substr(at + 18));
    while (g.length < want) {
      if (rest.empty()) {
        // Large bodies straight from the socket.
        long n = s.Recv(buf.data(), static_cast<size_t>(std::min<int64_t>(want - g.length, static_cast<int64_t>(buf.size()))));
        if (n <= 0) {
          g.ended = true;
          break;
        }
        if (!match(g.length, std::string_view(buf.data(), static_cast<size_t>(n)))) g.matches = false;
        g.length += n;
        continue;
      }
      take(std::min<size_t>(rest.size(), static_cast<size_t>(want - g.length)));
    }
    return g;
  }
  if (g.head.find("\r\nTransfer-Encoding: chunked\r\n") == std::string::npos) return g;
  for (;;) {
    size_t le;
    while ((le = rest.find("\r\n")) == std::string::npos) {
      if (!fill()) {
        g.ended = true;
        return g;
      }
    }
    const size_t n = std::stoul(rest.substr(0, le), nullptr, 16);
    while (rest.size() < le + 2 + n + 2) {
      if (!fill()) {
        g.ended = true;
        return g;
      }
    }
    rest.erase(0, le + 2);
    take(n);
    if (rest.substr(0, 2) != "\r\n") g.matches = false;
    rest.erase(0, 2);
    if (n == 0) return g;
  }
}

// Whether the stream ends (after what is already read).
bool Ends(Stream& s, const std::string& rest) {
  char c;
  return rest.empty() && s.Recv(&c, 1) <= 0;
}

// The descriptors of this process open on the file at path.
int OpenOn(const std::string& path) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(e.path(), ec) == path;
  }
  return n;
}

// A client that takes nothing holds neither the handler nor a thread: the handler has returned and
// its unit of the budget is back while the file waits to go out (what the handler holds until then
// stays held); the client then gets every byte. The same for 0 and 1 bytes and for a multi-gigabyte
// file.
TEST(HttpFiles, AFileGoesOutAsTheClientTakesItHoldingNoThread) {
  Files f;
  std::atomic<int> returned{0}, out{0};
  LiveServer s("files", FileService(f, returned, &out));
  auto& pool = ziv::server::poll::Pool::Get();
  auto& budget = ziv::server::poll::Budget::Get();
  const int handedOff = pool.HandedOff();
  Stream c{Connect(s.path)};
  c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return returned.load() == 1 && budget.Running() == 0 && pool.HandedOff() == handedOff; }))
      << returned.load() << " returned, " << budget.Running() << " running, " << pool.HandedOff() << " handed off";
  // What the handler holds until its answer is out is still held.
  EXPECT_EQ(out.load(), 0);
  // Another client is served meanwhile.
  Stream other{Connect(s.path)};
  std::string rest2;
  other.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
  Got one = ReadFileAnswer(other, rest2, [&](int64_t at, std::string_view p) { return f.Matches("one", at, p); });
  EXPECT_EQ(one.length, 1);
  ::close(other.fd);
  std::string rest;
  Got g = ReadFileAnswer(c, rest, [&](int64_t at, std::string_view p) { return f.Matches("big", at, p); });
  EXPECT_TRUE(g.head.starts_with("HTTP/1.1 200 OK\r\n")) << g.head;
  EXPECT_NE(g.head.find("\r\nContent-Length: 8388608\r\n"), std::string::npos) << g.head;
  EXPECT_EQ(g.length, Files::kBig);
  EXPECT_TRUE(g.matches);
  EXPECT_TRUE(Eventually([&] { return out.load() == 2; }));  // with the other client's
  for (const std::string name : {"empty", "one", "sparse"}) {
    c.Send("GET /" + name + " HTTP/1.1\r\nHost: h\r\n\r\n");
    Got a = ReadFileAnswer(c, rest, [&](int64_t at, std::string_view p) { return f.Matches(name, at, p); });
    const int64_t size = name == "empty" ? 0 : name == "one" ? 1 : Files::kSparse;
    EXPECT_NE(a.head.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"), std::string::npos) << a.head;
    EXPECT_EQ(a.length, size) << name;
    EXPECT_TRUE(a.matches) << name;
    EXPECT_FALSE(a.ended) << name;
  }
  ::close(c.fd);
}

// The answers' bytes as the file service makes them: HEAD, ranges (past 4 GiB too), 304, an empty
// file, parts without a length with bytes written after them, two parts, and Connection: close, all
// pipelined behind a large file: each request is served once the answer before it is out.
TEST(HttpFiles, FileAnswersKeepTheirBytesAndTheirOrder) {
  Files f;
  std::atomic<int> returned{0};
  LiveServer s("fileanswers", FileService(f, returned));
  const std::string chunked = f.big.substr(100, 50000) + "!end", small = f.big.substr(100, 5000) + "!end";
  const std::string twice = f.big.substr(0, 100) + f.big.substr(1000, 200);
  const struct {
    std::string request, head, file;
    int64_t from, length;
  } cases[] = {
      {"GET /big HTTP/1.1", "HTTP/1.1 200 OK", "big", 0, Files::kBig},
      {"HEAD /big HTTP/1.1", "HTTP/1.1 200 OK", "", 0, 0},
      {"GET /big HTTP/1.1\r\nRange: bytes=100-199", "HTTP/1.1 206 Partial Content", "big", 100, 100},
      {"GET /sparse HTTP/1.1\r\nRange: bytes=4294967295-", "HTTP/1.1 206 Partial Content", "sparse",
       (int64_t{1} << 32) - 1, 4},
      {"GET /big HTTP/1.1\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT", "HTTP/1.1 304 Not Modified", "", 0, 0},
      {"GET /empty HTTP/1.1", "HTTP/1.1 200 OK", "empty", 0, 0},
      {"GET /chunked HTTP/1.1", "HTTP/1.1 200 OK", "chunked", 0, static_cast<int64_t>(chunked.size())},
      {"GET /small HTTP/1.1", "HTTP/1.1 200 OK", "small", 0, static_cast<int64_t>(small.size())},
      {"GET /twice HTTP/1.1", "HTTP/1.1 200 OK", "twice", 0, 300},
      {"GET /big HTTP/1.1\r\nConnection: close", "HTTP/1.1 200 OK", "big", 0, Files::kBig},
  };
  std::string requests;
  for (const auto& c : cases) requests += c.request + "\r\nHost: h\r\n\r\n";
  Stream c{Connect(s.path)};
  c.Send(requests);
  std::string rest;
  for (const auto& k : cases) {
    Got g = ReadFileAnswer(
        c, rest,
        [&](int64_t at, std::string_view p) {
          if (k.file == "chunked") return std::string_view(chunked).substr(at, p.size()) == p;
          if (k.file == "small") return std::string_view(small).substr(at, p.size()) == p;
          if (k.file == "twice") return std::string_view(twice).substr(at, p.size()) == p;
          return f.Matches(k.file, k.from + at, p);
        },
        k.request.starts_with("HEAD"));
    EXPECT_TRUE(g.head.starts_with(k.head + "\r\n")) << k.request << "\n" << g.head;
    EXPECT_EQ(g.length, k.length) << k.request;
    EXPECT_TRUE(g.matches) << k.request;
    EXPECT_FALSE(g.ended) << k.request;
    const bool close = k.request.ends_with("close");
    EXPECT_EQ(g.head.find("\r\nConnection: close\r\n") != std::string::npos, close) << g.head;
    // A part of unknown length is a chunk of its own; a small one is buffered as a write is.
    if (k.file == "chunked") {
      EXPECT_NE(g.head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << g.head;
    }
    if (k.file == "small") {
      EXPECT_NE(g.head.find("\r\nContent-Length: 5004\r\n"), std::string::npos) << g.head;
    }
    if (k.request.starts_with("HEAD")) {
      EXPECT_NE(g.head.find("\r\nContent-Length: 8388608\r\n"), std::string::npos) << g.head;
    }
    if (k.from > 0) {
      EXPECT_NE(g.head.find("\r\nContent-Range: bytes " + std::to_string(k.from) + "-"), std::string::npos) << g.head;
    }
  }
  EXPECT_TRUE(Ends(c, rest));
  ::close(c.fd);
  // More than the declared length: the answer stops at it and the connection closes.
  Stream o{Connect(s.path)};
  o.Send("GET /over HTTP/1.1\r\nHost: h\r\n\r\nGET /one HTTP/1.1\r\nHost: h\r\n\r\n");
  rest.clear();
  Got g = ReadFileAnswer(o, rest, [&](int64_t at, std::string_view p) { return f.Matches("big", at, p); });
  EXPECT_EQ(g.length, 10);
  EXPECT_TRUE(g.matches);
  EXPECT_NE(g.head.find("\r\nConnection: close\r\n"), std::string::npos) << g.head;
  EXPECT_TRUE(Ends(o, rest));
  ::close(o.fd);
}

// A file that shrinks after its answer began: the body is short and the connection closes (the client
// knows the answer is cut); a request pipelined behind it is not answered.
TEST(HttpFiles, AFileThatShrinksCutsItsAnswerAndTheConnection) {
  Files f;
  f.Write("shrinks", f.big);
  std::atomic<int> returned{0};
  LiveServer s("shrinks", FileService(f, returned));
  Stream c{Connect(s.path)};
  c.Send("GET /shrinks HTTP/1.1\r\nHost: h\r\n\r\nGET /one HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return returned.load() == 1; }));
  ASSERT_EQ(::truncate((f.dir + "/shrinks").c_str(), 0), 0);
  std::string rest;
  Got g = ReadFileAnswer(c, rest, [&](int64_t at, std::string_view p) { return f.Matches("big", at, p); });
  EXPECT_NE(g.head.find("\r\nContent-Length: 8388608\r\n"), std::string::npos) << g.head;
  EXPECT_TRUE(g.ended);
  EXPECT_LT(g.length, Files::kBig);
  EXPECT_TRUE(g.matches);
  EXPECT_EQ(returned.load(), 1);
  ::close(c.fd);
}

// An answer whose last bytes the client does not take at once (its head alone is more than a socket
// holds) leaves them to the connection: the handler returns, and the client gets every byte after.
TEST(HttpFiles, AnAnswersLastBytesWaitForTheClientHoldingNoThread) {
  std::atomic<int> returned{0};
  const std::string large(1 << 20, 'v');
  LiveServer s("lastbytes", [&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/large") w.GetHeader().Set("X-Large", large);
    w.Write("body " + r.Path);
    ++returned;
  });
  auto& budget = ziv::server::poll::Budget::Get();
  auto& pool = ziv::server::poll::Pool::Get();
  const int handedOff = pool.HandedOff();
  int fd = Connect(s.path);
  Send(fd, "GET /large HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return returned.load() == 1 && budget.Running() == 0 && pool.HandedOff() == handedOff; }))
      << returned.load() << " returned, " << budget.Running() << " running, " << pool.HandedOff() << " handed off";
  std::string rest;
  std::string a = ReadAnswer(fd, rest);
  EXPECT_NE(a.find("\r\nX-Large: " + large + "\r\n"), std::string::npos);
  EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), "body /large");
  std::string b = ReadAnswer(fd, rest);
  EXPECT_EQ(b.substr(b.find("\r\n\r\n") + 4), "body /next");
  ::close(fd);
}

// What an answer gives back at its end (AfterAnswer: a download's permit) comes back a moment after the
// client may have read the whole answer: from before the last bytes go out until it has run, the answer
// counts as ending, so that a request for the same thing waits for it rather than finding it taken.
// Whether the last bytes go out as the handler returns, after a file, or after the client made them
// wait; held here (through the seam) at the moment between.
TEST(HttpServer, AnAnswerCountsAsEndingUntilWhatItGivesBackHasRun) {
  const std::string file = "/tmp/h7e-" + std::to_string(::getpid());
  {
    int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(fd, "file", 4), 4);
    ::close(fd);
  }
  const std::string large(1 << 20, 'v');
  std::atomic<int> returned{0}, given{0};
  LiveServer s("answerend", [&](http::ResponseWriter& w, http::Request& r) {
    w.AfterAnswer([&] { ++given; });
    if (r.Path == "/file") {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      w.GetHeader().Set("Content-Length", "4");
      EXPECT_EQ(w.WriteFile(fd, 0, 4), 4);
      ::close(fd);
    } else {
      if (r.Path == "/late") w.GetHeader().Set("X-Large", large);
      w.Write("text");
    }
    ++returned;
  });
  auto& budget = ziv::server::poll::Budget::Get();
  int n = 0;
  for (std::string path : {"/text", "/file", "/late"}) {
    http::testing::HeldAnswerEnds held;
    int fd = Connect(s.path);
    Send(fd, "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    // The last bytes of "/late" are left to the connection: the handler has returned.
    if (path == "/late") {
      ASSERT_TRUE(Eventually([&] { return returned.load() == n + 1 && budget.Running() == 0; }));
    }
    std::string rest;
    const std::string a = ReadAnswer(fd, rest);
    EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), path == "/file" ? "file" : "text") << path;
    // The client has it all; what it gives back has not come back yet.
    EXPECT_EQ(given.load(), n) << path;
    EXPECT_EQ(http::AnswersEnding(), 1) << path;
    held.Release();
    EXPECT_TRUE(Eventually([&] { return given.load() == n + 1 && http::AnswersEnding() == 0; })) << path;
    EXPECT_EQ(held.Reached(), 1) << path;
    ::close(fd);
    ++n;
  }
  ::unlink(file.c_str());
}

// A client that takes nothing for the idle time-out is closed, whether a file or an answer's last
// bytes wait for it; nothing of the answer stays open (its file's descriptor included) and what the
// handler left for the end of its answer runs. An answer whose connection is taken over by its handler
// is cut there.
TEST(HttpFiles, AClientThatTakesNothingIsClosedAfterTheIdleTime) {
  Files f;
  std::atomic<int> returned{0}, out{0};
  auto files = FileService(f, returned, &out);
  const std::string large(1 << 20, 'v');
  LiveServer s(
      "takesnothing",
      [&](http::ResponseWriter& w, http::Request& r) {
        if (r.Path != "/large") return files(w, r);
        w.AfterAnswer([&] { ++out; });
        w.GetHeader().Set("X-Large", large);
        w.Write("body");
        ++returned;
      },
      [](Options& o) { o.idleTimeout = std::chrono::milliseconds(300); });
  Stream a{Connect(s.path)}, b{Connect(s.path)}, cut{Connect(s.path)};
  a.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  b.Send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n");
  cut.Send("GET /cut HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return s.CountState(ConnState::kClosed) == 2 && s.CountState(ConnState::kHijacked) == 1; }))
      << s.CountState(ConnState::kClosed) << " closed";
  EXPECT_EQ(returned.load(), 3);
  EXPECT_EQ(out.load(), 3);  // none went out whole: each ended with its connection
  std::string rest;
  Got g = ReadFileAnswer(a, rest, [&](int64_t at, std::string_view p) { return f.Matches("big", at, p); });
  EXPECT_TRUE(g.ended);
  EXPECT_LT(g.length, Files::kBig);
  EXPECT_TRUE(g.matches);
  rest.clear();
  EXPECT_LT(ReadAnswer(b.fd, rest).size(), large.size());
  rest.clear();
  EXPECT_EQ(ReadAnswer(cut.fd, rest), "");
  // The files' own descriptors are closed with their connections.
  EXPECT_EQ(OpenOn(f.dir + "/big"), 0);
  for (int fd : {a.fd, b.fd, cut.fd}) ::close(fd);
}

// Counts the connections whose answer's rest went to wait for room at its client, quiet from then on
// (for one test). A test that takes the descriptors away waits for that first: the connection then went
// quiet while the process could still do anything (the undefined-behaviour sanitizer needs a pipe to check
// the first call of a kind, and a process out of descriptors has none to give it).
struct AnswersWaiting {
  static inline std::atomic<int> count{0};
  AnswersWaiting() {
    count = 0;
    seams::answerWaits.store([](ServerConn*) { ++count; });
  }
  ~AnswersWaiting() { seams::answerWaits.store(nullptr); }
  bool Eventually(int n) const {
    return common::rt::Eventually([n] { return count.load() >= n; });
  }
};

// When the descriptor budget is spent, a new connection takes the place of a client that takes nothing of
// its file answer: that connection is shut down (its socket and its file's descriptor go back to the
// budget) with the start of the page sent, and the newcomer is served, its own answer's file included.
TEST(HttpFiles, AClientThatTakesNothingGivesItsDescriptorsToANewcomer) {
  Files f;
  std::atomic<int> returned{0};
  LiveServer s("givesway", FileService(f, returned));
  auto& budget = ziv::server::poll::Descriptors::Get();
  AnswersWaiting waiting;
  Stream reader{Connect(s.path)};
  reader.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  int queued = 0;
  ASSERT_TRUE(Eventually([&] { return returned.load() == 1 && ::ioctl(reader.fd, FIONREAD, &queued) == 0 && queued > 0; }));
  ASSERT_TRUE(waiting.Eventually(1));
  // All of the budget is held: the reader's socket and file, and the rest elsewhere.
  int64_t elsewhere = 0;
  for (; budget.Held() < budget.Size(); ++elsewhere) ASSERT_TRUE(budget.Take());
  // A newcomer that comes before the reader waits for room is refused: it tries again.
  std::string rest;
  Got one;
  ASSERT_TRUE(Eventually([&] {
    Stream fresh{Connect(s.path)};
    const std::string get = "GET /one HTTP/1.1\r\nHost: h\r\n\r\n";
    (void)::send(fresh.fd, get.data(), get.size(), MSG_NOSIGNAL);
    rest.clear();
    one = ReadFileAnswer(fresh, rest, [&](int64_t at, std::string_view p) { return f.Matches("one", at, p); });
    ::close(fresh.fd);
    return one.length == 1;
  }));
  EXPECT_TRUE(one.matches);
  EXPECT_EQ(returned.load(), 2);
  rest.clear();
  Got g = ReadFileAnswer(reader, rest, [&](int64_t at, std::string_view p) { return f.Matches("big", at, p); });
  EXPECT_TRUE(g.head.starts_with("HTTP/1.1 200 OK\r\n")) << g.head;
  EXPECT_TRUE(g.ended);
  EXPECT_LT(g.length, Files::kBig);
  EXPECT_TRUE(g.matches);
  EXPECT_TRUE(Eventually([&] { return OpenOn(f.dir + "/big") == 0; }));
  while (elsewhere-- > 0) budget.Give();
  ::close(reader.fd);
}

// A process out of descriptors (its limit lowered below what it would hold, as prlimit may do while it
// runs): accepting fails for want of one, a client that takes nothing of its file answer gives its own
// back, and the newcomer is accepted and served.
TEST(HttpFiles, AnAcceptOutOfDescriptorsTakesThemFromAClientThatTakesNothing) {
  Files f;
  std::atomic<int> returned{0};
  LiveServer s("outofdescriptors", FileService(f, returned));
  AnswersWaiting waiting;
  Stream reader{Connect(s.path)};
  reader.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  int queued = 0;
  ASSERT_TRUE(Eventually([&] { return returned.load() == 1 && ::ioctl(reader.fd, FIONREAD, &queued) == 0 && queued > 0; }));
  ASSERT_TRUE(waiting.Eventually(1));
  // Every descriptor a lowered limit allows is taken (the budget, a part of it, has room still); the
  // client keeps one for its own socket.
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ::close(taken.back());
  taken.pop_back();
  Stream fresh{Connect(s.path)};
  ASSERT_GE(fresh.fd, 0);
  timeval limit{30, 0};
  ::setsockopt(fresh.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  fresh.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string rest;
  Got one = ReadFileAnswer(fresh, rest, [&](int64_t at, std::string_view p) { return f.Matches("one", at, p); });
  EXPECT_TRUE(one.head.starts_with("HTTP/1.1 200 OK\r\n")) << one.head;
  EXPECT_EQ(one.length, 1);
  EXPECT_TRUE(one.matches);
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  rest.clear();
  Got g = ReadFileAnswer(reader, rest, [&](int64_t at, std::string_view p) { return f.Matches("big", at, p); });
  EXPECT_TRUE(g.ended);
  EXPECT_LT(g.length, Files::kBig);
  EXPECT_TRUE(g.matches);
  ::close(fresh.fd);
  ::close(reader.fd);
}

// A certificate and key made for the test.
std::shared_ptr<SSL_CTX> TestTlsContext() {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::shared_ptr<X509> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_sign(x.get(), key.get(), EVP_sha256());
  ziv::core::config::HTTPConfig c;
  c.TLSPersistence = std::make_shared<ziv::core::config::TlsPersistence>();
  c.TLSPersistence->Certificates.push_back({x, {}, key});
  std::shared_ptr<SSL_CTX> ctx;
  EXPECT_FALSE(ziv::server::tls::BuildTlsContext(c, ctx));
  return ctx;
}

// Over TLS the file is read in bounded pieces and goes out as the client takes it, holding no thread.
TEST(HttpFiles, OverTlsAFileGoesOutAsTheClientTakesIt) {
  Files f;
  std::atomic<int> returned{0};
  LiveServer s("tlsfiles", FileService(f, returned), [](Options& o) { o.tls = TestTlsContext(); });
  auto& pool = ziv::server::poll::Pool::Get();
  auto& budget = ziv::server::poll::Budget::Get();
  const int handedOff = pool.HandedOff();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  Stream c{Connect(s.path)};
  timeval tv{60, 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::shared_ptr<SSL> ssl(SSL_new(ctx.get()), SSL_free);
  c.ssl = ssl.get();
  SSL_set_fd(c.ssl, c.fd);
  ASSERT_EQ(SSL_connect(c.ssl), 1);
  c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return returned.load() == 1 && budget.Running() == 0 && pool.HandedOff() == handedOff; }))
      << returned.load() << " returned, " << budget.Running() << " running, " << pool.HandedOff() << " handed off";
  std::string rest;
  Got g = ReadFileAnswer(c, rest, [&](int64_t at, std::string_view p) { return f.Matches("big", at, p); });
  EXPECT_EQ(g.length, Files::kBig);
  EXPECT_TRUE(g.matches);
  c.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /sparse HTTP/1.1\r\nHost: h\r\nRange: bytes=2147483648-2147483658\r\n\r\n"
         "GET /empty HTTP/1.1\r\nHost: h\r\n\r\n");
  const struct {
    std::string name;
    int64_t from, length;
  } parts[] = {{"one", 0, 1}, {"sparse", int64_t{1} << 31, 11}, {"empty", 0, 0}};
  for (const auto& k : parts) {
    Got a = ReadFileAnswer(c, rest, [&](int64_t at, std::string_view p) { return f.Matches(k.name, k.from + at, p); });
    EXPECT_EQ(a.length, k.length) << k.name;
    EXPECT_TRUE(a.matches) << k.name;
  }
  SSL_shutdown(c.ssl);
  ::close(c.fd);
}

}  // namespace
}  // namespace ziv::server::http1
