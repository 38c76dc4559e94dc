// The registry and the protocols on channels registered by the test under handles of its own (no
// library channel behind them): indices, socket discovery, callbacks that come before their channel is
// registered, the one-second hand-over, and the combining of answer pieces.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/fex/fex_glue.h"
#include "common/fex/fex_testing.h"
#include "fex_client.h"
#include "common/rt/eventually.h"
#include "ziv/core/logs/capture.h"

namespace common::fex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    log.Clear();
    fex::testing::Reset();
    for (int t = NetConf; t <= WebConsole; ++t) {
      ConnPoolModel m;
      m.ConnType = static_cast<ConnType>(t);
      ASSERT_FALSE(CreateFexConnPool(m));
    }
  }
  void TearDown() override {
    for (auto& c : fakes) c->closeWithLock();
  }
  // A channel of the type under a handle the library never hands out.
  ConnPtr Fake(ConnType t, int32_t state) {
    auto c = std::make_shared<Conn>();
    c->pool = GetPool(t);
    c->Receiver = c->pool->protocol->newReceiver();
    c->channel = reinterpret_cast<void*>(0xF00001 + 2 * fakes.size());
    c->state.store(state);
    c->session = admin.session;
    fakes.push_back(c);
    return c;
  }
  void Register(const ConnPtr& c) {
    std::lock_guard<std::mutex> lk(c->pool->lock);
    storeConn(c);
  }
  ConnPtr Registered(ConnType t, int32_t state) {
    ConnPtr c = Fake(t, state);
    Register(c);
    return c;
  }
  static void Msg(const ConnPtr& c, int kind, const std::string& data) {
    RecvMsg(c->channel, kind, data.c_str(), static_cast<int>(data.size()));
  }

  ziv::core::logs::testing::LogCapture& log = ziv::core::logs::testing::Capture();
  fex::testing::Admin admin;
  std::vector<ConnPtr> fakes;
};

// Collects what reaches a channel's receiver, taking each value at once.
class Taker {
 public:
  explicit Taker(const ConnPtr& c) : c_(c), t_([this] {
    while (!stop_.load()) {
      if (auto v = c_->Receiver->RecvFor(10ms)) {
        std::lock_guard<std::mutex> lk(mu_);
        got_.push_back(*v);
      }
    }
  }) {}
  ~Taker() {
    stop_.store(true);
    t_.join();
  }
  std::vector<Value> Got() {
    std::lock_guard<std::mutex> lk(mu_);
    return got_;
  }
  bool WaitFor(size_t n) {
    return common::rt::Eventually([&] { return Got().size() >= n; });
  }

 private:
  ConnPtr c_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Value> got_;
  std::thread t_;
};

TEST_F(Registry, IndicesGoRoundAndAreRebuiltFromLiveChannels) {
  uint32_t a, b, c, d;
  ASSERT_FALSE(generateIndexId(a));
  ASSERT_FALSE(generateIndexId(b));
  ASSERT_FALSE(generateIndexId(c));
  EXPECT_EQ(std::vector<uint32_t>({a, b, c}), std::vector<uint32_t>({1, 2, 3}));
  releaseIndex(2);
  ASSERT_FALSE(generateIndexId(d));
  EXPECT_EQ(d, 4u);  // a released index waits for the cursor
  for (uint32_t i = 5; i <= 1023; ++i) {
    uint32_t x;
    ASSERT_FALSE(generateIndexId(x));
    ASSERT_EQ(x, i);
  }
  uint32_t x;
  ASSERT_FALSE(generateIndexId(x));
  EXPECT_EQ(x, 2u);  // the circle skips slot 0
  // Full: the table is rebuilt from the live channels (here one holding index 9).
  ConnPtr live = Registered(WebConsole, Connected);
  live->channelId = 9;
  Error err = generateIndexId(x);
  EXPECT_TRUE(err.Is(ErrNoIndexId()));
  EXPECT_TRUE(log.Has("[fex]failure to get indexId"));
  ASSERT_FALSE(generateIndexId(x));
  EXPECT_EQ(x, 1u);
  ASSERT_FALSE(generateIndexId(x));
  ASSERT_FALSE(generateIndexId(x));
  ASSERT_FALSE(generateIndexId(x));
  ASSERT_FALSE(generateIndexId(x));
  ASSERT_FALSE(generateIndexId(x));
  ASSERT_FALSE(generateIndexId(x));
  ASSERT_FALSE(generateIndexId(x));
  ASSERT_FALSE(generateIndexId(x));
  EXPECT_EQ(x, 10u);
  live->channelId = 0;
}

TEST_F(Registry, SocketDiscoveryByName) {
  fs::path dir = fs::temp_directory_path() / ("fex-scan-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fex::testing::SetSocketDir(dir.string() + "/");
  std::string p;
  // Empty: no NETCONF socket (7007), no command-line socket (7008).
  EXPECT_TRUE(getNetConfSocketPath(p).Is(ErrNetconfNotEnable()));
  EXPECT_TRUE(getCliSocketPath(p).Is(ErrCliNotEnable()));
  EXPECT_TRUE(log.Has("[fex]empty domain socket dir"));
  for (const char* n : {"y_cli.sock", "x_netconf.sock", "netconf_cli", "other"}) std::ofstream(dir / n) << "";
  ASSERT_FALSE(getNetConfSocketPath(p));
  EXPECT_EQ(p, dir.string() + "/x_netconf.sock");  // the last in name order wins
  ASSERT_FALSE(getCliSocketPath(p));
  EXPECT_EQ(p, dir.string() + "/y_cli.sock");  // netconf_cli counts only as NETCONF
  // Remembered: the directory is not read again until a rescan.
  fs::remove_all(dir);
  ASSERT_FALSE(getCliSocketPath(p));
  EXPECT_EQ(p, dir.string() + "/y_cli.sock");
  log.Clear();
  EXPECT_TRUE(updateSocketPath());
  EXPECT_TRUE(log.Has("[fex]failure to open domain socket file"));
}

TEST_F(Registry, ConnectedNoticeBeforeRegistrationIsRetriedMessagesAreNot) {
  // Tries at once, after 200 ms and after 400 ms more; the channel is registered while a retry logs
  // (before it looks), or never.
  const std::string retry1 = "[fex]get conn, current=1, total=2", retry2 = "[fex]get conn, current=2, total=2";
  for (int registerAt : {1, 2, 0}) {
    SCOPED_TRACE(registerAt);
    log.Clear();
    ConnPtr c = Fake(WebConsole, WaitConnected);
    const std::string when = registerAt == 1 ? retry1 : retry2;
    if (registerAt) log.OnLine([this, c, when](const std::string& m) { if (m == when) Register(c); });
    RecvConnected(c->channel, 0, "connected", 9);
    log.OnLine(nullptr);
    EXPECT_TRUE(log.Has(retry1));
    EXPECT_EQ(log.Has(retry2), registerAt != 1);
    const bool failed = log.Has("[fex]failure to get conn, channel=" + common::rt::Format("%p", c->channel));
    EXPECT_EQ(failed, registerAt == 0);
    auto v = c->Receiver->TryRecv();
    ASSERT_EQ(bool(v), registerAt != 0);
    if (v) {
      EXPECT_TRUE(v->IsText("connected"));
    }
  }

  log.Clear();
  ConnPtr d = Fake(WebConsole, Connected);
  Msg(d, 0, "lost");
  EXPECT_TRUE(log.Has("[fex]failure to get conn, channel=" + common::rt::Format("%p", d->channel)));
  EXPECT_FALSE(log.Has("[fex]get conn, current=1, total=0"));
  EXPECT_FALSE(d->Receiver->TryRecv());
}

TEST_F(Registry, MessagesDuringAnOpeningWaitForItsRegistration) {
  ConnPtr c = Fake(WebConsole, WaitConnected);
  std::optional<openingGate> gate(std::in_place);
  std::thread opening([&] {
    // Registered once the message is being looked up.
    ASSERT_TRUE(common::rt::Eventually([&] { return log.Has("[fex]receive msg, channel=" + common::rt::Format("%p", c->channel)); }));
    Register(c);
    gate.reset();
  });
  Msg(c, 0, "login text");
  opening.join();
  auto v = c->Receiver->TryRecv();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->IsText("login text"));
}

TEST_F(Registry, AnAnswerNobodyTakesIsDroppedAfterOneSecond) {
  ConnPtr c = Registered(NetConf, Used);
  Msg(c, 0, "<rpc-reply/>]]>]]>");
  EXPECT_TRUE(log.Has("[fex]without receiver, channel=" + common::rt::Format("%p", c->channel)));
  EXPECT_EQ(c->state.load(), RecvFinish);
  // A later piece for a finished exchange is dropped.
  Msg(c, 0, "late]]>]]>");
  EXPECT_TRUE(log.Has("[fex]channel receive finish or closed, return"));
  // Taken within the second.
  c->state.store(Used);
  Taker take(c);
  Msg(c, 0, "<ok/>]]>]]>");
  ASSERT_TRUE(take.WaitFor(1));
  EXPECT_TRUE(take.Got()[0].IsText("<ok/>]]>]]>"));
}

TEST_F(Registry, NetConfPiecesCompleteOnlyWithAPieceEndingInTheMarker) {
  ConnPtr c = Registered(NetConf, Used);
  Taker take(c);
  Msg(c, 0, "<a>]]>");  // the marker split over two pieces ends nothing
  Msg(c, 0, "]]>");
  Msg(c, 0, "]]>]]");   // fewer than 6 bytes never end it
  Msg(c, 0, "x]]>]]>");
  ASSERT_TRUE(take.WaitFor(1));
  EXPECT_TRUE(take.Got()[0].IsText("<a>]]>]]>]]>]]x]]>]]>"));
  c->state.store(Used);
  Msg(c, 1, std::string("\0F\0\0", 4));
  ASSERT_TRUE(take.WaitFor(2));
  EXPECT_TRUE(take.Got()[1].IsText("failure to send, recv unexpected msg"));
  EXPECT_TRUE(log.Has("[netconf]recv unexpected msg=[0 70 0 0]"));
  c->state.store(Used);
  Msg(c, 0, "timeout");
  ASSERT_TRUE(take.WaitFor(3));
  EXPECT_TRUE(take.Got()[2].IsText("timeout"));
  EXPECT_TRUE(log.Has("[fex]receive timeout"));
}

TEST_F(Registry, CommandLineAnswersEndWithAResultRecord) {
  ConnPtr c = Registered(WebCLI, WaitConnected);
  Taker take(c);
  auto rec70 = [](uint64_t code) {
    std::string r("\0F\0\x08", 4);
    for (int i = 7; i >= 0; --i) r += static_cast<char>(code >> (8 * i));
    return r;
  };
  // While connecting: a control piece waits, a prompt completes the handshake.
  Msg(c, 1, rec70(0));
  Msg(c, 0, "Info: banner\r\n");
  Msg(c, 0, "<sim>");
  ASSERT_TRUE(take.WaitFor(1));
  EXPECT_TRUE(take.Got()[0].IsText("ok"));
  EXPECT_TRUE(log.Has("[webcli]recv update config, wait login view"));

  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> pieces;
    const char* display;  // nullptr: a text answer
    const char* text;
    std::optional<uint64_t> code;
  } cases[] = {
      {"plain", {{0, "out"}, {1, rec70(0)}}, "out", nullptr, 0},
      {"no 70 leaves it open", {{0, "a"}, {1, std::string("\0G\0\0", 4)}, {0, "b"}, {1, rec70(1)}}, "ab", nullptr, 1},
      {"empty control leaves it open", {{0, "a"}, {1, ""}, {1, rec70(0)}}, "a", nullptr, 0},
      {"two 70s: the first", {{1, rec70(5) + rec70(0)}}, "", nullptr, 5},
      {"short 70 ends it", {{0, "a"}, {1, std::string("\0F\0\x04\0\0\0\x05", 8)}}, "a", nullptr, std::nullopt},
      {"undecodable", {{0, "a"}, {1, std::string("\0F\0", 3)}}, nullptr, "failure to send, invalid tlv", std::nullopt},
  };
  size_t n = 1;
  for (auto& k : cases) {
    c->state.store(Used);
    c->combineBuffer.clear();
    for (auto& [kind, data] : k.pieces) Msg(c, kind, data);
    ASSERT_TRUE(take.WaitFor(++n)) << k.name;
    Value v = take.Got()[n - 1];
    if (!k.display) {
      EXPECT_TRUE(v.IsText(k.text)) << k.name;
      continue;
    }
    ASSERT_TRUE(v.IsCli()) << k.name;
    EXPECT_EQ(v.Cli().Display, k.display) << k.name;
    uint64_t code = 99;
    Error err = GetCmdResultCode(v.Cli().CmdResult, code);
    EXPECT_EQ(err ? std::nullopt : std::optional<uint64_t>(code), k.code) << k.name;
  }
  EXPECT_TRUE(log.Has("[webcli]unknown opCode, continue"));
  EXPECT_TRUE(log.Has("[webcli]failure to unmarshal tlv, err=Truncated TLV."));
}

// An answer is combined up to kMaxCombined: one byte more refuses it at once (7017, "over chunked total
// size") and lets go of what was held; what comes of it afterwards is dropped, its end included. The
// channel's next request is combined afresh. The same for NETCONF and command-line answers.
TEST_F(Registry, CombinedAnswersStopAtTheirLimit) {
  const std::string half(kMaxCombined / 2, 'x');
  struct Case {
    ConnType type;
    int endKind;
    std::string end;
  } cases[] = {{NetConf, 0, "]]>]]>"}, {WebCLI, 1, std::string("\0F\0\x08\0\0\0\0\0\0\0\0", 12)}};
  for (auto& k : cases) {
    ConnPtr c = Registered(k.type, Used);
    Taker take(c);
    Msg(c, 0, half);
    Msg(c, 0, half);  // exactly the limit
    Msg(c, 0, "y");
    ASSERT_TRUE(take.WaitFor(1)) << k.type;
    Value v = take.Got()[0];
    ASSERT_TRUE(v.IsError()) << k.type;
    EXPECT_TRUE(v.Err().Is(ErrOverChunkedSize()));
    {
      std::lock_guard<std::mutex> lk(c->combineMu);
      EXPECT_EQ(c->combineBuffer.capacity(), std::string().capacity());
    }
    c->state.store(Used);
    Msg(c, 0, half);
    Msg(c, 0, "<sim>");
    Msg(c, k.endKind, k.end);
    {  // the next request (as the channel's send begins it)
      std::lock_guard<std::mutex> lk(c->combineMu);
      EXPECT_TRUE(c->combineBuffer.empty());
      c->combineRefused = false;
    }
    Msg(c, 0, "next");
    Msg(c, k.endKind, k.end);
    ASSERT_TRUE(take.WaitFor(2)) << k.type;
    Value next = take.Got()[1];
    EXPECT_EQ(k.type == NetConf ? next.Str() : next.Cli().Display, k.type == NetConf ? "next]]>]]>" : "next");
    EXPECT_EQ(take.Got().size(), 2u);
  }
  EXPECT_TRUE(log.Has("[fex]over combine limit size"));
}

TEST_F(Registry, ConsolePiecesPassThroughOneByOne) {
  ConnPtr c = Registered(WebConsole, Connected);
  Msg(c, 0, "a");
  Msg(c, 1, std::string("\x01\x02", 2));
  Msg(c, 0, "b<sim>");
  std::vector<Value> got;
  while (auto v = c->Receiver->TryRecv()) got.push_back(*v);  // buffered: nobody had to wait
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].IsText("a"));
  EXPECT_TRUE(got[1].IsBytes());
  EXPECT_EQ(got[1].Str(), std::string("\x01\x02", 2));
  EXPECT_TRUE(got[2].IsText("b<sim>"));
  EXPECT_EQ(c->state.load(), Connected);  // a console channel never finishes
  // What the device sends (an echoed command line may hold a password) is never logged.
  Msg(c, 0, "local-user a password irreversible-cipher S3cret");
  EXPECT_TRUE(log.Since("S3cret").empty());
  EXPECT_TRUE(log.Has("[fex]msg=******, len=48"));
}

TEST_F(Registry, QuitClosesTheChannelAndFreesItsIndexAndCount) {
  ConnPtr c = Fake(WebCLI, Used);
  ASSERT_FALSE(generateIndexId(c->channelId));
  Register(c);
  ConnPool* p = GetPool(WebCLI);
  EXPECT_EQ(p->OpenCount(), 1);
  RecvQuit(c->channel, 0, "bye %s%n", 8);
  EXPECT_TRUE(c->IsClosed());
  EXPECT_EQ(p->OpenCount(), 0);
  EXPECT_FALSE(tableGet(c->channel));
  EXPECT_TRUE(log.Has("[fex]receive quit, channel=" + common::rt::Format("%p", c->channel) + ", msg=bye %s%n"));
  uint32_t x = 0;
  fex::testing::Reset();  // rebuilt from the live channels: the quit one holds nothing
  ASSERT_FALSE(generateIndexId(x));
  EXPECT_EQ(x, 1u);
  releaseIndex(x);
  // Closing again changes nothing.
  log.Clear();
  c->closeWithLock();
  EXPECT_TRUE(log.Has("[fex]conn=" + common::rt::Format("%p", c->channel) + " was closed"));
  EXPECT_EQ(p->OpenCount(), 0);
}

TEST_F(Registry, ANativeSendThatFailsGives7010) {
  ConnPtr c = Registered(WebCLI, Connected);  // the library knows no such handle: 9
  Value v;
  Error err = c->Send("display version\n", 100ms, v);
  EXPECT_EQ(err.Text(), R"({"errorCode":"7010","errorMsg":"failure to send, err=9"})");
  EXPECT_TRUE(log.Has("[fex]failure to send, ret=9"));
}

TEST_F(Registry, ANativeCreateThatFailsClosesWhatItOpened) {
  const int live = FexClientLiveChannels();
  fex_conn_param p{};
  p.conn_type = WebCLI;
  p.channel_id = 1;
  const std::string tooLong(200, 'x');  // the library refuses the socket option: the first failure counts
  p.socket_path = tooLong.c_str();
  void* cell = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(fex_create(&cell, &p), EINVAL);
  EXPECT_EQ(cell, nullptr);
  EXPECT_TRUE(log.Has("[fex]failure to set conn option, ret=22"));
  p.socket_path = "/nonexistent/cli.sock";
  EXPECT_EQ(fex_create(&cell, &p), ENOENT);
  EXPECT_TRUE(log.Has("[fex]failure to connect server, ret=2"));
  EXPECT_TRUE(common::rt::Eventually([&] { return FexClientLiveChannels() == live; }));
}

TEST_F(Registry, LibraryLinesAreLoggedAsText) {
  PrukLogInfo("quit: 100%s%d%n");
  PrukLogErr("%x");
  EXPECT_EQ(log.LevelOf("quit: 100%s%d%n"), "Info");
  EXPECT_EQ(log.LevelOf("%x"), "Error");
}

}  // namespace
}  // namespace common::fex
