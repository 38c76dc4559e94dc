// The pools against the simulated services (fexsim) through the real library: reuse per session,
// eviction, lifetime on a test clock, waiting newest first, the errors, closing while an answer is
// awaited (also by the service from inside the library's callback), the logout clean-up and the monitor.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "common/fex/fex_testing.h"
#include "common/rt/eventually.h"
#include "ziv/core/logs/capture.h"
#include "ziv/core/utils/utils.h"

namespace common::fex {
namespace {

using namespace std::chrono_literals;
using fex::testing::Admin;
using fex::testing::FexSim;

std::atomic<int64_t> g_now{1000};

// A socket file nobody listens on.
void MakeStale(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
}
int64_t TestClock() { return g_now.load(); }

// A send on a kept channel on a task of its own: get() gives the error and the answer.
std::future<std::pair<Error, Value>> SendLater(const ConnPtr& c, const std::string& text) {
  return std::async(std::launch::async, [c, text] {
    Value v;
    Error e = c->Send(text, 30s, v);
    return std::make_pair(e, v);
  });
}

class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    log.Clear();
    fex::testing::Reset();
    g_helloPauseMs.store(0);
  }
  void TearDown() override {
    for (const ConnPtr& c : tableSnapshot()) c->closeWithLock();
    fex::testing::SetClock(nullptr);
  }
  static ConnPool* Create(ConnType t, int64_t maxConn = 0, int64_t maxWait = 0, Duration wait = {}, Duration connect = 10s,
                          Duration read = 10s) {
    ConnPoolModel m{t, maxConn, {}, maxWait, wait, connect, read};
    EXPECT_FALSE(CreateFexConnPool(m));
    return GetPool(t);
  }
  static Error CliSend(Admin& a, const std::string& text, Value& v, Duration timeout = {}) {
    return Send({WebCLI, text, timeout, &a.option}, v);
  }
  // The option 0x316 (VPN) of a channel's OPEN, as the sim's hex text.
  static std::string Vpn(const boost::json::object& open) {
    for (auto& o : open.at("options").as_array())
      if (o.as_array()[0].as_int64() == 0x316) return std::string(o.as_array()[1].as_string());
    return "";
  }

  ziv::core::logs::testing::LogCapture& log = ziv::core::logs::testing::Capture();
};

TEST_F(Pool, ChannelsAreReusedPerSessionAndTheOldestIdleIsGivenUp) {
  FexSim sim;
  ConnPool* p = Create(WebCLI, 2);
  Admin a, b, c;
  Value v;
  ASSERT_FALSE(CliSend(a, "display version\n", v));
  ASSERT_TRUE(v.IsCli());
  EXPECT_EQ(v.Cli().Display, "display version\r\nSimulated Device Software, Version 1.0\r\n<sim>");
  ASSERT_FALSE(CliSend(a, "foo\n", v));
  uint64_t code = 0;
  ASSERT_FALSE(GetCmdResultCode(v.Cli().CmdResult, code));
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(sim.Count("recv", 2), 2u);
  EXPECT_EQ(sim.Count("open", 1), 1u);  // the same channel
  ASSERT_FALSE(CliSend(b, "display version\n", v));
  EXPECT_EQ(sim.Count("open", 2), 2u);  // another session: a channel of its own
  EXPECT_EQ(p->OpenCount(), 2);
  EXPECT_EQ(p->IdleCount(), 2u);
  // Full with idle channels of other sessions: the one released longest ago (a's) is closed.
  ASSERT_FALSE(CliSend(c, "display version\n", v));
  EXPECT_EQ(sim.WaitChan("close", 1)["by"], "client");
  EXPECT_TRUE(log.Has("[fex]open conn over size, clean oldest"));
  EXPECT_EQ(p->OpenCount(), 2);
  EXPECT_EQ(sim.Events("close").size(), 1u);
  // AutoClose: the answer, then the channel closes.
  c.option.AutoClose = true;
  ASSERT_FALSE(CliSend(c, "display version\n", v));
  EXPECT_EQ(sim.WaitChan("close", 3)["by"], "client");
  EXPECT_EQ(p->OpenCount(), 1);
}

TEST_F(Pool, ManualChannelsAreNeverReusedNorPutIdle) {
  FexSim sim;
  ConnPool* p = Create(WebCLI);
  Admin a;
  Value v;
  ASSERT_FALSE(CliSend(a, "display version\n", v));
  ConnPtr m;
  ASSERT_FALSE(GetConnManual(WebCLI, a.option, m));
  EXPECT_EQ(sim.Count("open", 2), 2u);  // the idle channel of the same session is not taken
  ASSERT_FALSE(m->Send("display version\n", {}, v));
  EXPECT_EQ(m->state.load(), RecvFinish);
  EXPECT_EQ(p->IdleCount(), 1u);
  // SendAsync returns at once; the answer is read from the receiver.
  ASSERT_FALSE(m->SendAsync("display version\n"));
  auto got = m->Receiver->RecvFor(10s);
  ASSERT_TRUE(got && got->IsCli());
  m->CloseConnManual();
  EXPECT_TRUE(m->IsClosed());
  EXPECT_EQ(p->OpenCount(), 1);
  Value after;
  EXPECT_TRUE(m->Send("x\n", {}, after).Is(ErrConnClosed()));
}

TEST_F(Pool, AnIdleChannelOutlivesItsLifetimeOnlyBySecondsBeyondIt) {
  FexSim sim;
  fex::testing::SetClock(&TestClock);
  g_now.store(1000);
  ConnPool* p = Create(WebCLI);
  ASSERT_EQ(p->lifeTime, std::chrono::duration_cast<std::chrono::seconds>(common::rt::Seconds(300)).count());
  Admin a, b;
  Value v;
  ASSERT_FALSE(CliSend(a, "display version\n", v));  // released at 1000
  g_now.store(1000 + p->lifeTime);
  ASSERT_FALSE(CliSend(b, "display version\n", v));  // a get at T + LifeTime keeps it
  EXPECT_EQ(p->OpenCount(), 2);
  g_now.store(1000 + p->lifeTime + 1);
  ASSERT_FALSE(CliSend(b, "display version\n", v));  // and the first get after closes it
  EXPECT_EQ(sim.WaitChan("close", 1)["by"], "client");
  EXPECT_EQ(p->OpenCount(), 1);
  EXPECT_TRUE(log.Has("[fex]clean timeout conn, cleaned=1"));
}

TEST_F(Pool, WaitersAreServedNewestFirstWithinOneWaitTimeout) {
  FexSim sim;
  ConnPool* p = Create(WebCLI, 1, 2, 20s);
  Admin a, b, c, d;
  b.option.VpnId = 2;
  c.option.VpnId = 3;
  auto bg = [](Admin& x, const std::string& text) {
    return std::async(std::launch::async, [&x, text] {
      Value v;
      return CliSend(x, text, v);
    });
  };
  auto first = bg(a, "display slow 300\n");
  ASSERT_TRUE(common::rt::Eventually([&] { return sim.Events("recv").size() == 1; }));
  auto older = bg(b, "display version\n");
  ASSERT_TRUE(common::rt::Eventually([&] { return p->WaitingCount() == 1; }));
  auto newer = bg(c, "display version\n");
  ASSERT_TRUE(common::rt::Eventually([&] { return p->WaitingCount() == 2; }));
  // Pool and wait list full: refused at once.
  Value v;
  EXPECT_TRUE(CliSend(d, "display version\n", v).Is(ErrOverMaxConn()));
  EXPECT_TRUE(log.Has("[fex]both pool and wait queue are full"));
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(newer.get());
  EXPECT_FALSE(older.get());
  ASSERT_EQ(sim.Count("open", 3), 3u);
  auto opens = sim.Events("open");
  EXPECT_EQ(Vpn(opens[1]), "03000000");  // the newest waiter first
  EXPECT_EQ(Vpn(opens[2]), "02000000");

  // Nobody releases: the wait ends after the wait time-out.
  fex::testing::Reset();
  ConnPool* q = Create(WebCLI, 1, 2, 300ms);
  ConnPtr held;
  ASSERT_FALSE(GetConnManual(WebCLI, a.option, held));
  EXPECT_TRUE(CliSend(b, "display version\n", v).Is(ErrGetConnTimeout()));
  EXPECT_EQ(q->WaitingCount(), 0u);
  held->CloseConnManual();
}

// A channel released right after a request found the pool full (before it waits) still wakes it: the
// request is on the wait list before the pool's lock is let go. (A waiter woken early, by a channel
// closed for another, that finds the pool full again, comes to the same point.)
TEST_F(Pool, AReleaseRightAfterTheFullCheckWakesTheRequest) {
  FexSim sim;
  Create(WebCLI, 1, 2, 5s);
  Admin a, b;
  static ConnPtr held;
  ASSERT_FALSE(GetConnManual(WebCLI, a.option, held));
  fex::testing::SetBeforeWait([] {
    if (ConnPtr c = std::exchange(held, nullptr)) c->CloseConnManual();
  });
  Value v;
  Error err = CliSend(b, "display version\n", v);
  fex::testing::SetBeforeWait(nullptr);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(log.Has("[fex]wait conn release timeout"));
  EXPECT_EQ(held, nullptr);
}

TEST_F(Pool, AWakeUpIsKeptUntilItsWaiterWaitsAndPassedOnWhenItGivesUp) {
  ConnPool* p = Create(WebCLI, 1);
  auto older = std::make_shared<waiter>(), newer = std::make_shared<waiter>();
  {
    std::lock_guard<std::mutex> lk(p->lock);
    p->waitReqs.push_front(older);
    p->waitReqs.push_front(newer);
    p->notifyWait();  // before anyone waits
  }
  // The newest waiter finds it when it comes to wait...
  EXPECT_TRUE(newer->notify.RecvFor(0ms));
  {
    std::lock_guard<std::mutex> lk(p->lock);
    p->waitReqs.push_front(newer);
    p->notifyWait();
  }
  // ...and one that gives up with a wake-up in hand passes it to the next.
  p->giveUp(newer);
  EXPECT_TRUE(older->notify.TryRecv());
  EXPECT_EQ(p->WaitingCount(), 0u);
  // A waiter giving up without one leaves the list.
  {
    std::lock_guard<std::mutex> lk(p->lock);
    p->waitReqs.push_front(older);
  }
  p->giveUp(older);
  EXPECT_EQ(p->WaitingCount(), 0u);
}

TEST_F(Pool, ErrorsBeforeAChannelIsUsable) {
  Admin a, noGroup(false);
  Value v;
  EXPECT_TRUE(CliSend(a, "x\n", v).Is(ErrPoolNotInitialized()));
  EXPECT_TRUE(log.Has("[fex]without conn pool=1"));
  ASSERT_FALSE(InitByDefault(WebCLI));
  EXPECT_TRUE(InitByDefault(WebCLI).Is(ErrPoolInitialized()));
  EXPECT_EQ(GetPool(WebCLI)->readTimeout, common::rt::Seconds(1800));
  EXPECT_EQ(GetPool(WebCLI)->maxConnSize, 32);
  EXPECT_TRUE(InitByDefault(static_cast<ConnType>(3)));
  EXPECT_TRUE(log.Has("invalid connect type"));

  // No sockets yet.
  std::filesystem::path empty = std::filesystem::temp_directory_path() / ("fex-empty-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  fex::testing::SetSocketDir(empty.string() + "/");
  EXPECT_TRUE(CliSend(a, "x\n", v).Is(ErrCliNotEnable()));
  ASSERT_FALSE(InitByDefault(NetConf));
  EXPECT_TRUE(Send({NetConf, "x", {}, &a.option}, v).Is(ErrNetconfNotEnable()));
  std::filesystem::remove_all(empty);

  FexSim sim;
  // A session without "userGroupId": nothing is opened.
  EXPECT_TRUE(CliSend(noGroup, "x\n", v).Is(ErrInvalidCtx()));
  EXPECT_TRUE(log.Has("[fex]failure to build option, get ctx info err"));
  ConnOption none;
  EXPECT_TRUE(Send({WebCLI, "x", {}, &none}, v).Is(ErrInvalidCtx()));
  // Silent service: 7011, and the failed pooled send closes its channel.
  ASSERT_FALSE(CliSend(a, "display version\n", v));
  EXPECT_TRUE(CliSend(a, "display slow 3000\n", v, 100ms).Is(ErrRecvTimeout()));
  EXPECT_EQ(GetPool(WebCLI)->OpenCount(), 0);
  EXPECT_EQ(sim.WaitChan("close", 1)["by"], "client");
  EXPECT_EQ(sim.Events("open").size(), 1u);
  // A stale socket: its file gone (2), or nobody listening on it (111); each failure rescans the
  // directory, so the service's socket under a new name is found.
  std::filesystem::create_hard_link(sim.dir + "cli.sock", sim.dir + "keep");
  std::filesystem::remove(sim.dir + "cli.sock");
  EXPECT_EQ(CliSend(a, "x\n", v).Text(), R"({"errorCode":"7004","errorMsg":"failure to new conn, err=2"})");
  EXPECT_TRUE(log.Has("[fex]failure to new conn, ret=2"));
  MakeStale(sim.dir + "b_cli.sock");
  EXPECT_EQ(AsErrno(CliSend(a, "x\n", v))->ErrorMsg, "failure to new conn, err=2");  // the remembered path
  EXPECT_EQ(AsErrno(CliSend(a, "x\n", v))->ErrorMsg, "failure to new conn, err=111");
  std::filesystem::create_hard_link(sim.dir + "keep", sim.dir + "c_cli.sock");
  EXPECT_EQ(AsErrno(CliSend(a, "x\n", v))->ErrorMsg, "failure to new conn, err=111");
  EXPECT_EQ(GetPool(WebCLI)->OpenCount(), 0);
  ASSERT_FALSE(CliSend(a, "display version\n", v));
  EXPECT_EQ(GetPool(WebCLI)->OpenCount(), 1);
}

TEST_F(Pool, HandshakeFailures) {
  FexSim sim;
  Create(WebCLI, 0, 0, {}, 300ms);
  Create(WebConsole, 0, 0, {}, 300ms);
  Create(NetConf, 0, 0, {}, 300ms);
  Admin a;
  Value v;
  // No prompt in the banner, no ACCEPT on the console, no server hello: 7005 each, channel closed.
  sim.Cmd("prompt none");
  EXPECT_TRUE(CliSend(a, "x\n", v).Is(ErrRecvConnectedTimeout()));
  EXPECT_TRUE(log.Has("[webcli]wait recv connected timeout"));
  sim.Cmd("prompt on");
  sim.Cmd("accept none");
  ConnPtr c;
  EXPECT_TRUE(GetConnManual(WebConsole, a.option, c).Is(ErrRecvConnectedTimeout()));
  EXPECT_TRUE(log.Has("[fex]wait recv connected timeout"));
  sim.Cmd("accept text timeout");  // the library reports a time-out
  EXPECT_TRUE(GetConnManual(WebConsole, a.option, c).Is(ErrRecvConnectedTimeout()));
  EXPECT_TRUE(log.Has("[fex]recv fex conn timeout"));
  EXPECT_TRUE(CliSend(a, "x\n", v).Is(ErrRecvConnectedTimeout()));
  EXPECT_TRUE(log.Has("[webcli]recv fex conn timeout"));
  sim.Cmd("accept text connected");
  sim.Cmd("hello none");
  EXPECT_TRUE(Send({NetConf, "x", {}, &a.option}, v).Is(ErrRecvConnectedTimeout()));
  EXPECT_TRUE(log.Has("[netconf]wait recv connected timeout"));
  // A service that quits during the handshake.
  fex::testing::Reset();
  Create(NetConf, 0, 0, {}, 10s);
  auto pending = std::async(std::launch::async, [&] {
    Value x;
    return Send({NetConf, "x", {}, &a.option}, x);
  });
  // The second NETCONF opening (the first got no hello).
  auto open = sim.Wait([](const boost::json::object& e) { return e.at("ev") == "open" && e.at("service") == "netconf"; }, 30s, 1);
  ASSERT_FALSE(open.empty());
  sim.Cmd("quit " + std::to_string(open.at("chan").as_int64()) + " going");
  EXPECT_TRUE(pending.get().Is(ErrRecvConnectedUnexpected()));
  EXPECT_EQ(GetPool(NetConf)->OpenCount(), 0);
}

TEST_F(Pool, ClosingWhileAnAnswerIsAwaitedAnswersClose) {
  FexSim sim;
  ConnPool* p = Create(WebCLI);
  Admin a;
  ConnPtr m;
  ASSERT_FALSE(GetConnManual(WebCLI, a.option, m));
  auto waiting = SendLater(m, "display slow 5000\n");
  ASSERT_TRUE(common::rt::Eventually([&] { return sim.Events("recv").size() == 1; }));
  m->CloseConnManual();
  auto [err, v] = waiting.get();
  EXPECT_FALSE(err);
  EXPECT_TRUE(v.IsText("close"));
  EXPECT_EQ(p->OpenCount(), 0);
  // The service quits or sends garbage mid-answer: the library's callback closes the channel from its
  // own thread, and the waiting request gets "close".
  for (const char* how : {"quit %d session ended 100%%s", "raw %d 4200000000"}) {
    ConnPtr n;
    ASSERT_FALSE(GetConnManual(WebCLI, a.option, n));
    size_t before = sim.Events("recv").size();
    auto pending = SendLater(n, "display slow 5000\n");
    ASSERT_TRUE(common::rt::Eventually([&] { return sim.Events("recv").size() == before + 1; }));
    int chan = static_cast<int>(sim.Events("recv").back().at("chan").as_int64());
    sim.Cmd(common::rt::Format(how, chan));
    auto [e2, v2] = pending.get();
    EXPECT_FALSE(e2) << how;
    EXPECT_TRUE(v2.IsText("close")) << how;
    EXPECT_TRUE(n->IsClosed());
    EXPECT_EQ(p->OpenCount(), 0);
  }
  // The service's quit text reached the log as text.
  ASSERT_TRUE(common::rt::Eventually([&] {
    auto lines = log.Since("quit: session ended");
    return !lines.empty() && lines[0].ends_with("quit: session ended 100%s");
  }));
}

TEST_F(Pool, LogoutClosesEveryChannelOfTheSessionAndNoneOfOthers) {
  FexSim sim;
  ConnPool* p = Create(WebCLI);
  Admin a, b;
  Value v;
  ASSERT_FALSE(CliSend(a, "display version\n", v));  // idle
  ASSERT_FALSE(CliSend(b, "display version\n", v));  // idle, another session
  ConnPtr manual, busy;
  ASSERT_FALSE(GetConnManual(WebCLI, a.option, manual));
  ASSERT_FALSE(GetConnManual(WebCLI, a.option, busy));
  auto waiting = SendLater(busy, "display slow 5000\n");
  ASSERT_TRUE(common::rt::Eventually([&] { return sim.Events("recv").size() == 3; }));
  ASSERT_EQ(p->OpenCount(), 4);
  CleanByUserLogout(a.session);
  auto [err, w] = waiting.get();
  EXPECT_FALSE(err);
  EXPECT_TRUE(w.IsText("close"));
  EXPECT_TRUE(manual->IsClosed());
  EXPECT_EQ(p->OpenCount(), 1);
  EXPECT_EQ(p->IdleCount(), 1u);
  EXPECT_TRUE(log.Has("[fex]before cleaned, pool type=WebCLI, opened=4"));
  EXPECT_TRUE(log.Has("[fex]after cleaned, pool type=WebCLI, opened=1"));
  // After the clean-up the session opens nothing more.
  EXPECT_TRUE(CliSend(a, "display version\n", v).Is(ErrInvalidCtx()));
  ASSERT_FALSE(CliSend(b, "display version\n", v));
  EXPECT_EQ(sim.Count("recv", 4), 4u);  // b's request came on b's idle channel, and nothing opened before it
  EXPECT_EQ(sim.Events("open").size(), 4u);
  // A logout while a channel of the session is opening: the opening fails at once, nothing stays open.
  Admin e;
  sim.Cmd("accept delay 20000");
  auto opening = std::async(std::launch::async, [&] {
    Value x;
    return CliSend(e, "display version\n", x);
  });
  int chan = static_cast<int>(sim.WaitChan("open", 0, 4).at("chan").as_int64());
  CleanByUserLogout(e.session);
  Error failed = opening.get();
  EXPECT_TRUE(failed.Is(ErrInvalidCtx()) || failed.Is(ErrRecvConnectedUnexpected())) << failed.Text();
  EXPECT_EQ(sim.WaitChan("close", chan)["by"], "client");
  EXPECT_EQ(p->OpenCount(), 1);
  CleanByUserLogout(nullptr);
  EXPECT_TRUE(log.Has("[fex]invalid session"));
}

TEST_F(Pool, MonitorRowsLatestFirst) {
  EXPECT_TRUE(GetAllConnInfos().empty());
  EXPECT_TRUE(log.Has("[fex]without monitor"));
  FexSim sim;
  Create(WebCLI);
  Create(WebConsole);
  Admin a, b;
  Value v;
  ASSERT_FALSE(CliSend(a, "display version\n", v));
  ConnPtr console;
  ASSERT_FALSE(GetConnManual(WebConsole, b.option, console));
  b.session->Set("userName", ziv::core::sessions::Value::Uint32(5));  // not a text: shown empty
  auto rows = GetAllConnInfos();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_GE(rows[0].LastUpdateTime, rows[1].LastUpdateTime);
  auto cli = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.ChannelType == "WebCLI"; });
  auto con = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.ChannelType == "WebConsole"; });
  ASSERT_TRUE(cli != rows.end() && con != rows.end());
  EXPECT_EQ(cli->ChannelState, "Idle");
  EXPECT_EQ(cli->UserName, "admin");
  EXPECT_EQ(cli->UserSessionId, ziv::core::utils::Anonymize(a.session->SessionID()));
  EXPECT_EQ(cli->ChannelId, 0x80008020u);
  EXPECT_EQ(con->ChannelId, 0x80010040u);
  EXPECT_EQ(con->ChannelState, "Connected");
  EXPECT_EQ(con->UserName, "");
  EXPECT_TRUE(log.Has("[fex]get monitor count=2"));
  console->CloseConnManual();
}

}  // namespace
}  // namespace common::fex
