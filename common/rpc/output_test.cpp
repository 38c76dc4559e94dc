// Output modes: over a real HTTP/1.1 connection of the web server, and their errors in memory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "common/rpc/output.h"
#include "common/rpc/testing.h"
#include "common/rt/chan.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/http/testing.h"
#include "ziv/web_server.h"

namespace common::rpc {
namespace {

namespace http = ziv::core::http;
namespace ht = ziv::core::http::testing;
using ziv::core::context::NewTransaction;

// A web server on a Unix socket whose every request runs the script with a transaction of its own.
class Live : public ::testing::Test {
 protected:
  using Script = std::function<void(Transaction*)>;
  // Starts the server and opens the one client connection that all requests of a test share.
  void SetUp() override {
    conf.EnableSession = false;
    // The process id keeps test runs going on at the same time off each other's socket.
    conf.ListenConf.HTTPConf.Addr = path = "/tmp/rpc-output-test-" + std::to_string(::getpid()) + ".sock";
    ASSERT_FALSE(ziv::WebServer::NewWebServer(conf, ws));
    ws.SetHandler([this](http::ResponseWriter& w, http::Request& r) {
      auto t = NewTransaction();
      t->Init(w, r, conf);
      // The script is looked up at each request, so a test can change it between two requests.
      script(t.get());
    });
    ASSERT_FALSE(ws.Start());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // A receive that waits 30 seconds gives up, so missing bytes fail the test and do not hang it.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void TearDown() override {
    ::close(fd);
    ws.StopHTTPServer();
    ::unlink(path.c_str());
  }
  void Request() {
    // HTTP/1.1 without a Connection header keeps the connection open, which lets a test send a
    // second request on it.
    std::string req = "GET /data.html HTTP/1.1\r\nHost: dev\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  // Reads until the received bytes contain the text; false at the end of the stream or after 30 s.
  bool ReadUntil(const std::string& text) {
    // The whole of got is searched again after each receive, so a text split over two reads is
    // still found.
    while (got.find(text) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // The added 2 keeps the line end of the last header, so each header can be searched for with its
  // "\r\n". Call it once the blank line has arrived: without it npos + 2 wraps to 1 and a single
  // character is left.
  std::string Head() const { return got.substr(0, got.find("\r\n\r\n") + 2); }

  ziv::core::config::WebConf conf;
  ziv::WebServer ws;
  std::string path;
  int fd = -1;
  std::string got;
  Script script;
};

TEST_F(Live, BufferedSendsTheOneBodyWithItsLength) {
  // Room for one error, so the script can send it and finish before the test gets round to
  // receiving.
  common::rt::Chan<common::rt::Error> second(1);
  script = [&](Transaction* t) {
    SetTransModeNormal(t);
    EXPECT_FALSE(WriteCache(t, "{"));
    EXPECT_FALSE(Write(t, "}", true));
    EXPECT_FALSE(FlushCache(t));
    // Caching after the answer still succeeds; it is the flush that is refused.
    EXPECT_FALSE(WriteCache(t, "more"));
    second.Send(FlushCache(t));  // nothing may follow a body of known length
  };
  Request();
  ASSERT_TRUE(ReadUntil("\r\n\r\n{}"));
  EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  // "{" and "}" were cached separately and went out as one body of 2 bytes.
  EXPECT_NE(Head().find("Content-Length: 2\r\n"), std::string::npos) << Head();
  EXPECT_NE(Head().find("Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(Head().find("X-Frame-Options: SAMEORIGIN\r\n"), std::string::npos);
  EXPECT_EQ(second.Recv()->Text(), "not writeable");
  // The connection stays in step: the next request gets its own answer.
  script = [](Transaction* t) { WriteAndFlush(t, "[]"); };
  // Without this the search below would find the blank line of the first answer.
  got.clear();
  Request();
  ASSERT_TRUE(ReadUntil("\r\n\r\n"));
  // Had the refused "more" reached the connection, it would stand in front of this status line.
  EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n") << got;
}

TEST_F(Live, StreamedFlushesReachTheClientBeforeTheNextWrite) {
  // No capacity: the script stays blocked until the client side has seen the bytes of the step
  // before.
  common::rt::Chan<int> seen(0);
  script = [&](Transaction* t) {
    SetTransModeChunked(t);
    EXPECT_FALSE(WriteAndFlush(t, "{\"a\":1"));
    ASSERT_TRUE(seen.RecvFor(std::chrono::seconds(30)));  // the client has it before anything more is written
    EXPECT_FALSE(Write(t, ",\"b\":2", true));
    EXPECT_FALSE(FlushCache(t));  // the kept text goes now
    ASSERT_TRUE(seen.RecvFor(std::chrono::seconds(30)));
    EXPECT_FALSE(Write(t, "}", false));
  };
  Request();
  ASSERT_TRUE(ReadUntil("{\"a\":1"));
  EXPECT_EQ(Head().find("Content-Length"), std::string::npos) << Head();
  EXPECT_NE(Head().find("Transfer-Encoding: chunked\r\n"), std::string::npos) << Head();
  // The script is still waiting for the first signal, so the second text cannot have been written
  // yet.
  EXPECT_EQ(got.find(",\"b\":2"), std::string::npos);
  seen.Send(1);
  ASSERT_TRUE(ReadUntil(",\"b\":2"));
  seen.Send(2);
  // The closing brace ends its chunk, and the chunk of length zero after it ends the answer once
  // the script returns.
  ASSERT_TRUE(ReadUntil("}\r\n0\r\n\r\n"));
}

TEST_F(Live, WithoutAModeAFlushStreams) {
  script = [](Transaction* t) {
    EXPECT_FALSE(WriteCache(t, "x"));
    EXPECT_FALSE(FlushCache(t));
    EXPECT_FALSE(WriteAndFlush(t, "y"));
  };
  Request();
  ASSERT_TRUE(ReadUntil("0\r\n\r\n"));
  EXPECT_NE(Head().find("Transfer-Encoding: chunked\r\n"), std::string::npos) << Head();
  // Each flush makes a chunk of its own: the length 1, then the one byte.
  EXPECT_NE(got.find("1\r\nx\r\n1\r\ny\r\n"), std::string::npos) << got;
}

// In memory: the exchange's recording writer shows exactly what a flush did.
struct Recorded {
  ht::TestRequest req{"POST", "/common.html"};
  ht::RecordingWriter w;
  std::unique_ptr<Transaction> t = NewTransaction();
  ziv::core::config::WebConf conf;
  // Sets the transaction up as the live handler does, but on a writer that keeps what it was
  // given.
  Recorded() { t->Init(w, req.req, conf); }
};

TEST(Output, AnEmptyFlushWritesNothing) {
  Recorded r;
  SetTransModeNormal(r.t.get());
  EXPECT_FALSE(FlushCache(r.t.get()));
  SetTransModeChunked(r.t.get());
  EXPECT_FALSE(FlushCache(r.t.get()));
  // Status 0 and no header fields show that the flush returned before it touched the response, in
  // both modes.
  EXPECT_EQ(r.w.status, 0);
  EXPECT_TRUE(r.w.header.Fields().empty());
  EXPECT_FALSE(r.t->Output.Started);
}

TEST(Output, AGoneConnectionIsNotWriteableAndTheTextIsDropped) {
  auto& log = testing::InstallLog();
  Recorded r;
  SetTransModeChunked(r.t.get());
  EXPECT_FALSE(WriteCache(r.t.get(), "lost"));
  // Ends the exchange while "lost" is still cached, so the flush finds the output no longer
  // writable.
  r.w.Finish();
  EXPECT_EQ(FlushCache(r.t.get()).Text(), "not writeable");
  EXPECT_EQ(r.w.body, "");
  EXPECT_TRUE(log.Has("Error not writeable, sessionId="));
  std::string rest;
  // The refused flush had already taken the text out, so popping succeeds and yields nothing.
  EXPECT_FALSE(popCache(r.t.get(), rest));
  EXPECT_EQ(rest, "");
}

TEST(Output, StoredValuesOfAnotherKindAreErrors) {
  Recorded r;
  Transaction* t = r.t.get();
  int mode = -1;
  EXPECT_EQ(getTransMode(t, mode).Text(), "trans mode not exist");
  // With no mode stored, and below with one of the wrong type, the answer counts as streamed.
  EXPECT_TRUE(isChunked(t));
  t->SetParam(kFetchDataTransMode, std::string("1"));
  EXPECT_EQ(getTransMode(t, mode).Text(), "failure to parse trans mode");
  EXPECT_TRUE(isChunked(t));
  // An int in place of the cache pointer: both writing and flushing must report it and not replace
  // it with a new cache.
  t->SetParam(kFetchDataCache, 5);
  EXPECT_EQ(WriteCache(t, "x").Text(), "failure to parse cache buffer");
  EXPECT_EQ(FlushCache(t).Text(), "failure to parse cache buffer");
  SetTransModeNormal(t);  // a mode operation replaces both
  EXPECT_FALSE(getTransMode(t, mode));
  EXPECT_EQ(mode, 0);
  EXPECT_FALSE(isChunked(t));
  EXPECT_FALSE(WriteAndFlush(t, "ok"));
  EXPECT_EQ(r.w.body, "ok");
  // The length of "ok"; the "x" refused above is not part of it.
  EXPECT_EQ(r.w.sentHeader.Get("Content-Length"), "2");
}

}  // namespace
}  // namespace common::rpc
