// The listeners: socket paths, the Unix-socket listener and its connection ceiling, start failures, the
// redirect handler.
#include "ziv/server/listen/listen.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <iterator>
#include <thread>

#include "common/rt/chan.h"
#include "ziv/core/logs/capture.h"
#include "ziv/server/conn/testing.h"
#include "ziv/server/http1/seams.h"
#include "ziv/server/listen/ceiling.h"

namespace ziv::server::listen {
namespace {

namespace http = ziv::core::http;
using namespace ziv::server::conn::testing;
using ziv::server::conn::ConnState;

std::string TempSock(const std::string& tag) {
  return "/tmp/h7l-" + std::to_string(::getpid()) + "-" + tag + ".sock";
}

TEST(Listeners, RemoveSocketPathNeverFollowsALink) {
  std::string base = "/tmp/h7rm-" + std::to_string(::getpid());
  std::filesystem::create_directories(base + "/target");
  std::ofstream(base + "/target/keep") << "x";
  std::filesystem::create_directory_symlink(base + "/target", base + "/link");
  EXPECT_TRUE(RemoveSocketPath(base + "/link"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(base + "/link")));
  EXPECT_TRUE(std::filesystem::exists(base + "/target/keep"));
  std::filesystem::create_directories(base + "/dir/sub");
  EXPECT_TRUE(RemoveSocketPath(base + "/dir"));
  EXPECT_FALSE(std::filesystem::exists(base + "/dir"));
  EXPECT_TRUE(RemoveSocketPath(base + "/missing"));
  std::filesystem::remove_all(base);
}

TEST(Listeners, UdsListenerServesReplacesAStaleDirectoryAndMaxSocketNum) {
  ziv::core::config::ListenConfig l;
  l.HTTPConf.Addr = TempSock("uds");
  l.MaxSocketNum = 2;
  std::filesystem::create_directories(l.HTTPConf.Addr + "/stale");
  // The records hook sees every opening and closing: the test waits on it, never on time.
  auto live = std::make_shared<std::atomic<int>>(0);
  ConnRecords records{[live](ServerConn*) { ++*live; }, [live](ServerConn*) { --*live; }};
  auto srv = NewUdsServer(&l, [](http::ResponseWriter& w, http::Request&) { w.Write("hi"); }, records);
  ASSERT_FALSE(srv->Start());
  EXPECT_TRUE(srv->IsStarted());
  EXPECT_EQ(srv->Address(), "");
  struct stat st;
  ASSERT_EQ(::lstat(l.HTTPConf.Addr.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // A connection is served.
  {
    int fd = Connect(l.HTTPConf.Addr, "/tmp/h7m-" + std::to_string(::getpid()) + "-8");
    std::string rest;
    Send(fd, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(ReadAnswer(fd, rest).find("hi"), std::string::npos);
    ::close(fd);
  }
  // Its close is counted before the next connections arrive.
  ASSERT_TRUE(Eventually([&] { return live->load() == 0; }));
  // Two connections that change no state, and a third: counted, but closed at its next state change
  // (its request); the first two stay open. (Served connections would change state after their
  // answers, and be closed as well while three are counted: which of them comes first is a race.)
  std::vector<int> fds;
  for (int i = 0; i < 2; ++i) fds.push_back(Connect(l.HTTPConf.Addr, "/tmp/h7m-" + std::to_string(::getpid()) + "-" + std::to_string(i)));
  int third = Connect(l.HTTPConf.Addr, "/tmp/h7m-" + std::to_string(::getpid()) + "-9");
  Send(third, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string rest3;
  rest3 = ReadAnswer(third, rest3);
  EXPECT_EQ(rest3, "");
  ::close(third);
  char x;
  for (int fd : fds) EXPECT_EQ(::recv(fd, &x, 1, MSG_DONTWAIT), -1) << "a quiet connection was closed";
  srv->Stop();
  EXPECT_FALSE(srv->IsStarted());
  for (int fd : fds) {
    EXPECT_TRUE(Eventually([&] { return ::recv(fd, &x, 1, MSG_DONTWAIT) == 0; }));
    ::close(fd);
  }
  ::unlink(l.HTTPConf.Addr.c_str());
  for (int i = 0; i < 10; ++i) ::unlink(("/tmp/h7m-" + std::to_string(::getpid()) + "-" + std::to_string(i)).c_str());
}

// Bytes sent on a socket that its peer has not read yet.
int ListenUnread(int fd) {
  int n = -1;
  ::ioctl(fd, SIOCOUTQ, &n);
  return n;
}

// At the ceiling, a new connection takes the place of the one that has waited longest for the rest of
// its request; the count stays exact, so the next connection finds the listener at its ceiling again.
TEST(Listeners, AtTheCeilingTheSlowestRequestGivesWay) {
  ziv::core::config::ListenConfig l;
  l.HTTPConf.Addr = TempSock("shed");
  l.MaxSocketNum = 2;
  auto live = std::make_shared<std::atomic<int>>(0);
  ConnRecords records{[live](ServerConn*) { ++*live; }, [live](ServerConn*) { --*live; }};
  auto srv = NewUdsServer(&l, [](http::ResponseWriter& w, http::Request&) { w.Write("hi"); }, records);
  ASSERT_FALSE(srv->Start());
  const std::string me = "/tmp/h7d-" + std::to_string(::getpid()) + "-";
  // Two slow heads, one after the other: each has been read (the worker begins waiting for its rest
  // as it reads it) before the next comes.
  int slow1 = Connect(l.HTTPConf.Addr, me + "1");
  Send(slow1, "GET / HTTP/1.1\r\nHo");
  ASSERT_TRUE(Eventually([&] { return ListenUnread(slow1) == 0; }));
  int slow2 = Connect(l.HTTPConf.Addr, me + "2");
  Send(slow2, "GET / HTTP/1.1\r\nHo");
  ASSERT_TRUE(Eventually([&] { return live->load() == 2 && ListenUnread(slow2) == 0; }));
  int fresh = Connect(l.HTTPConf.Addr, me + "3");
  Send(fresh, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string rest;
  EXPECT_NE(ReadAnswer(fresh, rest).find("hi"), std::string::npos);
  char x;
  EXPECT_EQ(::recv(slow1, &x, 1, 0), 0);
  EXPECT_EQ(::recv(slow2, &x, 1, MSG_DONTWAIT), -1) << "the newer slow head was closed";
  ASSERT_TRUE(Eventually([&] { return live->load() == 2; }));
  // The served connection closes; a quiet newcomer finds one place free and sheds nothing, the next
  // one sheds slow2, the last that waits. (With nothing waiting, the ceiling closes a newcomer as before.)
  ::close(fresh);
  ASSERT_TRUE(Eventually([&] { return live->load() == 1; }));
  int fourth = Connect(l.HTTPConf.Addr, me + "4");
  ASSERT_TRUE(Eventually([&] { return live->load() == 2; }));
  EXPECT_EQ(::recv(slow2, &x, 1, MSG_DONTWAIT), -1);
  int fifth = Connect(l.HTTPConf.Addr, me + "5");
  EXPECT_EQ(::recv(slow2, &x, 1, 0), 0);
  Send(fifth, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string rest5;
  EXPECT_NE(ReadAnswer(fifth, rest5).find("hi"), std::string::npos);
  srv->Stop();
  for (int fd : {slow1, slow2, fourth, fifth}) ::close(fd);
  ::unlink(l.HTTPConf.Addr.c_str());
  for (int i = 1; i <= 5; ++i) ::unlink((me + std::to_string(i)).c_str());
}

// What a forced interleaving runs inside the closing connection named gapConn, once, between its close
// report and its leaving the server (set before the connection closes).
std::string gapConn;
std::function<void()> inTheGap;
std::atomic<bool> gapRan{false};
void RunTheGap(ServerConn* c) {
  if (c->IdentityName() != gapConn || gapRan.load()) return;
  inTheGap();
  gapRan.store(true);
}

// A connection that closes while newcomers reach the ceiling is counted closed once: it waits for no
// request any more, so no newcomer sheds it. The count comes back to 0 and no connection is left among
// the shed ones, whether the closing one had sent part of a head or nothing at all. Forced: the
// newcomers come between its close report and its leaving the server's set of connections.
TEST(Listeners, ClosesRacingTheCeilingAreCountedOnce) {
  struct Case {
    const char* what;
    std::string sent;
  } cases[] = {{"a slow head", "GET / HTTP/1.1\r\nHo"}, {"a quiet connection", ""}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto hook = std::make_shared<ConnLimitHook>();
    hook->max = 1;
    ziv::server::http1::Options o;
    o.handler = [](http::ResponseWriter& w, http::Request&) { w.Write("hi"); };
    o.readHeaderTimeout = std::chrono::seconds(30);
    o.connState = [hook](ServerConn* c, ConnState s) { (*hook)(c, s); };
    auto srv = std::make_shared<ziv::server::http1::HttpServer>(o);
    {
      std::lock_guard<std::mutex> lk(hook->mu);
      hook->server = srv;
    }
    const std::string path = TempSock("race");
    ASSERT_TRUE(RemoveSocketPath(path));
    int lfd = -1;
    ASSERT_FALSE(ListenUnix(path, lfd));
    std::thread serving([&] { srv->Serve(lfd); });
    // Two newcomers: the first takes the place the closing connection gave back, the second finds
    // the listener at its ceiling.
    FakeServerConn first("first"), second("second");
    gapConn = "/tmp/h7g-" + std::to_string(::getpid());
    gapRan.store(false);
    inTheGap = [&] {
      (*hook)(&first, ConnState::kNew);
      (*hook)(&second, ConnState::kNew);
    };
    ziv::server::http1::seams::closeReported.store(&RunTheGap);
    int fd = Connect(path, gapConn);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Eventually([&] { return hook->count.load() == 1; }));
    if (!k.sent.empty()) {
      Send(fd, k.sent);
      ASSERT_TRUE(Eventually([&] { return ListenUnread(fd) == 0; }));  // read: it waits for the rest
    }
    ::close(fd);
    EXPECT_TRUE(Eventually([&] { return gapRan.load() && srv->ConnCount() == 0; }));
    ziv::server::http1::seams::closeReported.store(nullptr);
    (*hook)(&first, ConnState::kClosed);
    (*hook)(&second, ConnState::kClosed);
    EXPECT_EQ(hook->count.load(), 0);
    {
      std::lock_guard<std::mutex> lk(hook->mu);
      EXPECT_EQ(hook->shed.size(), 0u);
    }
    srv->Close();
    serving.join();
    ::unlink(path.c_str());
    ::unlink(gapConn.c_str());
  }
}

// The listening socket bound to path among the process's descriptors, or -1.
int ListeningSocketAt(const std::string& path) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_un un{};
    socklen_t len = sizeof un;
    int listening = 0;
    socklen_t ll = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&un), &len) != 0 || un.sun_family != AF_UNIX) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) != 0 || !listening) continue;
    if (path == un.sun_path) return fd;
  }
  return -1;
}

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// An accept error while the start still waits out its first second fails the start; a listener that
// started and stopped leaves no descriptor behind.
TEST(Listeners, AcceptErrorInTheFirstSecondFailsTheStart) {
  ziv::core::config::ListenConfig l;
  l.HTTPConf.Addr = TempSock("window");
  const std::string client = "/tmp/h7w-" + std::to_string(::getpid());
  // The first connection's open report (on the accepting task) breaks the listening socket: the next
  // accept fails. The window is held open far longer than the test needs.
  ConnRecords r;
  r.open = [&](ServerConn*) {
    int fd = ListeningSocketAt(l.HTTPConf.Addr);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  };
  auto srv = NewUdsServer(&l, [](http::ResponseWriter& w, http::Request&) { w.Write("hi"); }, r, std::chrono::minutes(5));
  std::thread knock([&] {
    int fd = -1;
    ASSERT_TRUE(Eventually([&] { return (fd = Connect(l.HTTPConf.Addr, client)) >= 0; }));
    ::close(fd);
  });
  auto err = srv->Start();
  knock.join();
  EXPECT_EQ(err.Text(), "accept: listener failed");
  EXPECT_FALSE(srv->IsStarted());

  // Without errors the start waits out the window and succeeds; start and stop cost no descriptor.
  ziv::core::config::ListenConfig ok;
  ok.HTTPConf.Addr = TempSock("window-ok");
  auto once = NewUdsServer(&ok, nullptr, {}, std::chrono::milliseconds(1));
  ASSERT_FALSE(once->Start());
  once->Stop();
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 20; ++i) {
    auto again = NewUdsServer(&ok, nullptr, {}, std::chrono::milliseconds(1));
    ASSERT_FALSE(again->Start());
    EXPECT_TRUE(again->IsStarted());
    again->Stop();
  }
  // Not more than before: a descriptor of the first part (its connection, closed by its own task) may
  // still have been open when they were counted.
  EXPECT_LE(OpenDescriptors(), before);
  ::unlink(l.HTTPConf.Addr.c_str());
  ::unlink(ok.HTTPConf.Addr.c_str());
  ::unlink(client.c_str());
}

// Closing a listener's socket at its stop can fail (here: its descriptor was closed behind its back, and
// accepting ended on that): the stop logs the error and the listener counts as stopped.
TEST(Listeners, StopLogsAFailedClose) {
  auto& log = ziv::core::logs::testing::Capture();
  ziv::core::config::ListenConfig l;
  l.HTTPConf.Addr = TempSock("badclose");
  const std::string client = "/tmp/h7c-" + std::to_string(::getpid());
  auto closed = std::make_shared<common::rt::Chan<int>>(1);
  ConnRecords r;
  r.open = [&, closed](ServerConn*) {  // on the accepting task, between two accepts
    ::close(ListeningSocketAt(l.HTTPConf.Addr));
    closed->TrySend(1);
  };
  auto srv = NewUdsServer(&l, [](http::ResponseWriter& w, http::Request&) { w.Write("hi"); }, r, std::chrono::milliseconds(1));
  ASSERT_FALSE(srv->Start());
  int fd = Connect(l.HTTPConf.Addr, client);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_TRUE(closed->RecvFor(std::chrono::seconds(20)));
  log.Clear();
  srv->Stop();
  EXPECT_FALSE(srv->IsStarted());
  EXPECT_EQ(log.LevelOf("Shutdown: httpsServer Shutdown error = close listener: Bad file descriptor"), "Error");
  ::unlink(l.HTTPConf.Addr.c_str());
  ::unlink(client.c_str());
}

TEST(Listeners, TlsListenerWithoutCertificateFailsAndNilConfigs) {
  ziv::core::config::ListenConfig l;
  l.EnableOverUDS = false;
  l.HTTPConf.Addr = "127.0.0.1";
  l.HTTPConf.Port = 0;
  auto tls = NewTlsServer(&l, nullptr);
  auto err = tls->Start();
  ASSERT_TRUE(err);
  EXPECT_FALSE(tls->IsStarted());
  EXPECT_EQ(NewTlsServer(nullptr, nullptr)->Start().Text(), "http tls server listen config is nil");
  EXPECT_EQ(NewUdsServer(nullptr, nullptr)->Start().Text(), "http uds server listen config is nil");
  EXPECT_EQ(NewRedirectServer(nullptr)->Start().Text(), "http server listen config is nil");
}

TEST(Listeners, RedirectHandlerSendsGetToHttpsAndClosesPost) {
  auto h = RedirectHandler(8443);
  struct Case {
    std::string host, location;
  } cases[] = {{"dev.example:8080", "https://dev.example:8443"}, {"10.0.0.1", "https://10.0.0.1:8443"}, {"[::1]:80", "https://[::1]:8443"}};
  for (auto& c : cases) {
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

}  // namespace
}  // namespace ziv::server::listen
