// The messaging library against a service played by the test: OPEN records, callbacks in order on the
// reader thread, quit on end of file and on bad frames, time-outs, closing (also from inside a
// callback), connect errors, memory functions and log levels.
#include "fex_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Polls cond every 2 ms. The condition is tested before the clock, so it runs at least once, and
// the long default limit only costs time when a test fails.
template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// What the callbacks saw, in order.
struct Seen {
  // Callbacks add events on a reader thread while the test thread polls, so the other members are
  // read through the locked methods until the expected events are in.
  std::mutex mu;
  std::vector<std::string> events;  // "<which> <kind> <data>"
  // Kept apart from the text because a kind 0 string is built without looking at len; a wrong
  // length would not show in events.
  std::vector<int> lens;
  std::vector<std::thread::id> threads;
  // Kind 0 data is read up to its NUL, so the library has to terminate it. Other kinds are taken
  // by length and keep their NUL bytes.
  void Add(const char* which, int kind, const void* data, int len) {
    std::lock_guard<std::mutex> lk(mu);
    std::string d = kind == 0 ? std::string(static_cast<const char*>(data)) : std::string(static_cast<const char*>(data), len);
    events.push_back(std::string(which) + " " + std::to_string(kind) + " " + d);
    lens.push_back(len);
    threads.push_back(std::this_thread::get_id());
  }
  size_t Size() {
    std::lock_guard<std::mutex> lk(mu);
    return events.size();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lk(mu);
    return events;
  }
};
// Where the callbacks record. They use it without a null check, so it must point to a living Seen
// for as long as a channel can call back.
std::atomic<Seen*> g_seen{nullptr};
// The channel that is to be closed by its own message or quit callback; null for none.
std::atomic<void*> g_closeInside{nullptr};
void* g_lib = nullptr;

int OnConnected(void*, int kind, const void* data, int len) {
  g_seen.load()->Add("connected", kind, data, len);
  return 0;
}
int OnMessage(void* chan, int kind, const void* data, int len) {
  g_seen.load()->Add("message", kind, data, len);
  // This runs on the channel's reader thread, so a close that waited for that thread to end would
  // never return.
  if (g_closeInside.load() == chan) FexClientCloseChannel(g_lib, chan);
  return 0;
}
int OnQuit(void* chan, int kind, const void* data, int len) {
  g_seen.load()->Add("quit", kind, data, len);
  if (g_closeInside.load() == chan) FexClientCloseChannel(g_lib, chan);
  return 0;
}

std::mutex g_logMu;
// Lines pile up from test to test until one of them clears the list, and Logged searches all that
// are there.
std::vector<std::pair<int, std::string>> g_logs;
void OnLog(void*, int level, const char* text) {
  std::lock_guard<std::mutex> lk(g_logMu);
  g_logs.emplace_back(level, text);
}
bool Logged(int level, const std::string& part) {
  std::lock_guard<std::mutex> lk(g_logMu);
  for (auto& [l, t] : g_logs)
    if (l == level && t.find(part) != std::string::npos) return true;
  return false;
}

// Blocks the library holds at the moment: up by one per allocation, down by one per free. TearDown
// waits for it to return to 0.
std::atomic<long> g_blocks{0};
void* CountedAlloc(size_t n) {
  g_blocks.fetch_add(1);
  return std::malloc(n);
}
void CountedFree(void* p) {
  g_blocks.fetch_sub(1);
  std::free(p);
}

// The service side: one listening socket, frames in and out.
class Peer {
 public:
  Peer() {
    // The process id separates parallel runs and the counter separates the peers of one run. A
    // leftover file of the same name is removed first, as bind would fail on it.
    path_ = "/tmp/fexlib-test-" + std::to_string(::getpid()) + "-" + std::to_string(n_++) + ".sock";
    ::unlink(path_.c_str());
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path_.c_str());
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The backlog lets a connect succeed before Accept is called. Open depends on this, since it
    // connects and accepts on the same thread.
    EXPECT_EQ(::listen(lfd_, 8), 0);
  }
  ~Peer() {
    // fd_ is -1 before Accept and after Close, so a connection closed by the test is not closed a
    // second time here.
    if (fd_ >= 0) ::close(fd_);
    ::close(lfd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void Accept() {
    fd_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A library that sends nothing makes Read give type -1 after 30 seconds instead of hanging the
    // test.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // One frame: type and payload; type -1 at end of file.
  std::pair<int, std::string> Read() {
    unsigned char h[5];
    if (!Full(reinterpret_cast<char*>(h), 5)) return {-1, ""};
    // The length is big-endian after the type byte: 00 00 00 10 announces the 16 bytes of "display
    // version\n".
    uint32_t n = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
    std::string p(n, '\0');
    if (n && !Full(p.data(), n)) return {-1, ""};
    return {h[0], p};
  }
  void Send(uint8_t type, const std::string& payload) { Raw(Header(type, static_cast<uint32_t>(payload.size())) + payload); }
  // Sends bytes as they are, so a test can send cut or false frames. MSG_NOSIGNAL turns a write to
  // a closed connection into a failed check rather than a SIGPIPE that ends the process.
  void Raw(const std::string& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }
  // Takes the length apart from any payload, so that a header can announce bytes that never come.
  // 16777217 becomes 01 00 00 01.
  static std::string Header(uint8_t type, uint32_t n) {
    return std::string{static_cast<char>(type), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  }

 private:
  // A stream socket may return fewer bytes than asked for, hence the loop. End of file, an error
  // and the receive time-out all give false.
  bool Full(char* p, size_t n) {
    while (n) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static inline int n_ = 0;
  std::string path_;
  int lfd_ = -1, fd_ = -1;
};

// Fixture for a library set up once per suite. Each test opens channels through Open or lists them
// in opened itself, and TearDown closes them and waits until threads and memory are gone.
class FexClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The memory functions are set before a channel exists, so that its blocks are not taken with
    // one pair and given back with another.
    FEX_MEMORY_FUNCS_S m{&CountedAlloc, &CountedFree};
    ASSERT_EQ(FexSetConfig(FEX_CFG_MEMORY, &m, sizeof m), 0);
    FEX_LOG_CFG_S l{&OnLog, 2};
    ASSERT_EQ(FexSetConfig(FEX_CFG_LOG, &l, sizeof l), 0);
    FEX_CLIENT_INFO_S info{};
    std::strcpy(info.name, "TEST_CLIENT");
    ASSERT_EQ(FexClientInitialize(&info, &g_lib), 0);
  }
  void SetUp() override {
    g_seen.store(&seen);
    g_closeInside.store(nullptr);
  }
  void TearDown() override {
    // Channels the test has already closed are in the list too, so the result is ignored. The
    // waits below also keep seen alive until no reader thread is left to write to it.
    for (void* c : opened) FexClientCloseChannel(g_lib, c);
    // Every reader thread ends; the library's memory is given back.
    EXPECT_TRUE(Eventually([] { return FexClientLiveChannels() == 0; }));
    EXPECT_TRUE(Eventually([] { return g_blocks.load() == 0; }));
  }
  // A channel on the peer's socket with the three callbacks and the time-out; connected and accepted.
  void* Open(Peer& p, uint32_t timeoutMs = 0) {
    void* c = nullptr;
    EXPECT_EQ(FexClientOpenChannel(g_lib, &c), 0);
    opened.push_back(c);
    // The order of these calls matters: the first test expects 0x301 before the socket path in the
    // OPEN payload.
    uint32_t v = 7;
    EXPECT_EQ(FexClientChannelSetoption(c, 0x301, 4, &v), 0);
    EXPECT_EQ(FexClientChannelSetoption(c, FEX_OPT_SOCKET_PATH, static_cast<uint32_t>(p.path().size()), p.path().data()), 0);
    if (timeoutMs) {
      EXPECT_EQ(FexClientChannelSetoption(c, FEX_OPT_TIMEOUT_MS, 4, &timeoutMs), 0);
    }
    // A callback option carries the function pointer itself as its value, with length 0; another
    // length is refused, as ConnectErrorsAndBadArguments checks.
    EXPECT_EQ(FexClientChannelSetoption(c, FEX_OPT_CONNECTED_CB, 0, reinterpret_cast<const void*>(&OnConnected)), 0);
    EXPECT_EQ(FexClientChannelSetoption(c, FEX_OPT_MESSAGE_CB, 0, reinterpret_cast<const void*>(&OnMessage)), 0);
    EXPECT_EQ(FexClientChannelSetoption(c, FEX_OPT_QUIT_CB, 0, reinterpret_cast<const void*>(&OnQuit)), 0);
    EXPECT_EQ(FexClientChannelConnect(c), 0);
    p.Accept();
    return c;
  }
  Seen seen;
  std::vector<void*> opened;
};

TEST_F(FexClient, OpenCarriesTheNameAndOptionsAndCallbacksComeInOrderOnOneThread) {
  Peer p;
  void* c = Open(p);
  auto [type, open] = p.Read();
  ASSERT_EQ(type, FEX_FRAME_OPEN);
  // The payload is a four-byte length (11) and the name, then per option a two-byte id, a two-byte
  // length and the value. The explicit sizes 15, 8 and 3 keep the NUL bytes in the literals. The
  // path's high length byte is fixed at 0, so the path must stay below 256 bytes.
  std::string want = std::string("\0\0\0\x0bTEST_CLIENT", 15) + std::string("\x03\x01\0\x04\x07\0\0\0", 8) +
                     std::string("\x03\x02\0", 3) + static_cast<char>(p.path().size()) + p.path();
  EXPECT_EQ(open, want);  // the callback options are not sent
  ASSERT_EQ(FexClientChannelRawSend(c, "display version\n"), 0);
  EXPECT_EQ(p.Read(), std::make_pair(int{FEX_FRAME_DATA}, std::string("display version\n")));
  p.Send(FEX_FRAME_ACCEPT, "");
  p.Send(FEX_FRAME_TEXT, "piece one");
  p.Send(FEX_FRAME_CONTROL, std::string("\0F\0\0", 4));
  // An empty text frame must still produce a callback, with length 0.
  p.Send(FEX_FRAME_TEXT, "");
  // The percent signs show that the text is passed on as data: used as a format string, it would
  // come out changed or crash.
  p.Send(FEX_FRAME_QUIT, "bye 100%s%n");
  ASSERT_TRUE(Eventually([&] { return seen.Size() == 5; }));
  // The size 14 is the ten characters of "message 1 " and the four control bytes.
  EXPECT_EQ(seen.Events(), (std::vector<std::string>{"connected 0 ", "message 0 piece one", std::string("message 1 \0F\0\0", 14),
                                                     "message 0 ", "quit 0 bye 100%s%n"}));
  EXPECT_EQ(seen.lens, (std::vector<int>{0, 9, 4, 0, 11}));
  for (auto& t : seen.threads) EXPECT_EQ(t, seen.threads[0]);
  EXPECT_NE(seen.threads[0], std::this_thread::get_id());
  // Checked without waiting, so the line has to be logged before the quit callback is called.
  EXPECT_TRUE(Logged(2, "quit: bye 100%s%n"));
  // After the quit the channel is not connected any more.
  EXPECT_EQ(FexClientChannelRawSend(c, "x"), ENOTCONN);
}

TEST_F(FexClient, EndOfFileAndBadFramesQuit) {
  struct Case {
    std::string bytes;  // sent, then (for end of file) the peer closes
    const char* quit;
    // The expected level 4 line. Null also makes the peer close, as those cases end by end of
    // file.
    const char* log4;
  } cases[] = {
      {"", "quit 0 peer closed", nullptr},
      {Peer::Header(FEX_FRAME_TEXT, 10) + "half", "quit 0 peer closed", nullptr},
      {Peer::Header(0x42, 0), "quit 0 protocol error", "frame type 0x42"},
      {Peer::Header(FEX_FRAME_TEXT, FEX_MAX_PAYLOAD + 1), "quit 0 protocol error", "frame length 16777217"},
  };
  for (auto& k : cases) {
    Seen s;
    g_seen.store(&s);
    Peer p;
    Open(p);
    (void)p.Read();
    if (!k.bytes.empty()) p.Raw(k.bytes);
    // For a bad frame the connection stays open, so the quit can only come from the frame itself.
    // The header alone must be enough, as no payload follows it.
    if (!k.log4) p.Close();
    ASSERT_TRUE(Eventually([&] { return s.Size() == 1; })) << k.quit;
    EXPECT_EQ(s.Events()[0], k.quit);
    if (k.log4) {
      EXPECT_TRUE(Logged(4, k.log4));
    }
    std::this_thread::sleep_for(20ms);  // nothing else comes
    EXPECT_EQ(s.Size(), 1u);
  }
  // The Seen objects of the loop are gone, so the callbacks must not be left pointing at the last
  // one.
  g_seen.store(&seen);
}

TEST_F(FexClient, NoAcceptAndNoAnswerWithinTheTimeOutGiveTimeout) {
  Peer p;
  void* c = Open(p, 50);
  (void)p.Read();
  // The peer took the connection but sends no ACCEPT, so the connected callback reports the
  // time-out. The channel stays usable, as the next send shows.
  ASSERT_TRUE(Eventually([&] { return seen.Size() == 1; }));
  EXPECT_EQ(seen.Events()[0], "connected 0 timeout");
  // An answer in time: no time-out; then a send nobody answers.
  ASSERT_EQ(FexClientChannelRawSend(c, "a"), 0);
  p.Send(FEX_FRAME_TEXT, "answer");
  ASSERT_TRUE(Eventually([&] { return seen.Size() == 2; }));
  ASSERT_EQ(FexClientChannelRawSend(c, "b"), 0);
  ASSERT_TRUE(Eventually([&] { return seen.Size() == 3; }));
  EXPECT_EQ(seen.Events()[2], "message 0 timeout");
  // Three time-outs long, so a notice that repeated would be seen.
  std::this_thread::sleep_for(150ms);  // one notice per send
  EXPECT_EQ(seen.Size(), 3u);
}

TEST_F(FexClient, CloseSendsCloseAndStopsCallbacksAlsoFromInsideOne) {
  Peer p;
  void* c = Open(p);
  (void)p.Read();
  // The peer must read a CLOSE frame first and end of file after it. The closed handle then gives
  // EBADF for a second close and for a send.
  ASSERT_EQ(FexClientCloseChannel(g_lib, c), 0);
  EXPECT_EQ(p.Read().first, FEX_FRAME_CLOSE);
  EXPECT_EQ(p.Read().first, -1);  // shut down
  EXPECT_EQ(FexClientCloseChannel(g_lib, c), EBADF);
  EXPECT_EQ(FexClientChannelRawSend(c, "x"), EBADF);
  EXPECT_TRUE(Logged(2, "close"));

  // A callback that closes its own channel: no deadlock, and nothing after it.
  Peer q;
  void* d = Open(q);
  (void)q.Read();
  g_closeInside.store(d);
  // Both frames in one write: the callback of the first may close the channel before a second write.
  q.Raw(Peer::Header(FEX_FRAME_TEXT, 5) + "first" + Peer::Header(FEX_FRAME_TEXT, 6) + "second");
  // The CLOSE frame proves that the callback has closed the channel; the pause then gives "second"
  // time to show up if it were still delivered.
  EXPECT_EQ(q.Read().first, FEX_FRAME_CLOSE);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(seen.Events(), std::vector<std::string>{"message 0 first"});
  // The same from the quit callback.
  Peer r;
  void* e = Open(r);
  (void)r.Read();
  g_closeInside.store(e);
  r.Send(FEX_FRAME_QUIT, "gone");
  ASSERT_TRUE(Eventually([&] { return seen.Size() == 2; }));
  EXPECT_EQ(FexClientChannelRawSend(e, "x"), EBADF);
}

TEST_F(FexClient, ConnectErrorsAndBadArguments) {
  void* c = nullptr;
  ASSERT_EQ(FexClientOpenChannel(g_lib, &c), 0);
  opened.push_back(c);
  EXPECT_EQ(FexClientChannelConnect(c), EINVAL);  // no socket path
  void* d = nullptr;
  ASSERT_EQ(FexClientOpenChannel(g_lib, &d), 0);
  opened.push_back(d);
  // Peer names hold a process id and a counter, so no peer creates this path.
  std::string missing = "/tmp/fexlib-test-missing.sock";
  ASSERT_EQ(FexClientChannelSetoption(d, FEX_OPT_SOCKET_PATH, static_cast<uint32_t>(missing.size()), missing.data()), 0);
  EXPECT_EQ(FexClientChannelConnect(d), ENOENT);
  EXPECT_TRUE(Logged(4, "connect /tmp/fexlib-test-missing.sock failed, errno=2"));
  // A socket file nobody listens on.
  std::string stale = "/tmp/fexlib-test-stale-" + std::to_string(::getpid()) + ".sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, stale.c_str());
  // bind creates the file, and closing the descriptor leaves it behind. The path is therefore
  // found but connect is refused, unlike the missing file above.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
  void* e = nullptr;
  ASSERT_EQ(FexClientOpenChannel(g_lib, &e), 0);
  opened.push_back(e);
  ASSERT_EQ(FexClientChannelSetoption(e, FEX_OPT_SOCKET_PATH, static_cast<uint32_t>(stale.size()), stale.data()), 0);
  EXPECT_EQ(FexClientChannelConnect(e), ECONNREFUSED);
  ::unlink(stale.c_str());
  EXPECT_EQ(FexClientChannelSetoption(e, FEX_OPT_MESSAGE_CB, 4, reinterpret_cast<const void*>(&OnMessage)), EINVAL);
  // The value was never handed out as a handle, so the library has to recognise that without
  // reading through it.
  EXPECT_EQ(FexClientOpenChannel(reinterpret_cast<void*>(0x5), &c), EBADF);
  EXPECT_EQ(FexClientChannelSetoption(reinterpret_cast<void*>(0x5), 0x301, 0, nullptr), EBADF);
  EXPECT_EQ(FexSetConfig(FEX_CFG_LOG, &c, 8), EINVAL);  // 12 bytes expected
}

TEST_F(FexClient, LogLinesBelowTheLevelAreNotWritten) {
  FEX_LOG_CFG_S l{&OnLog, 4};
  ASSERT_EQ(FexSetConfig(FEX_CFG_LOG, &l, sizeof l), 0);
  {
    std::lock_guard<std::mutex> lk(g_logMu);
    // Earlier tests ran at level 2 and may have left "open" and "quit" lines, which would break
    // the checks for their absence.
    g_logs.clear();
  }
  Peer p;
  Open(p);
  (void)p.Read();
  // One unknown frame ends the channel and logs an error, which shows that level 4 lines still
  // pass while level 2 lines are held back.
  p.Send(0x42, "");
  ASSERT_TRUE(Eventually([&] { return seen.Size() == 1; }));
  EXPECT_FALSE(Logged(2, "open"));
  EXPECT_FALSE(Logged(2, "quit"));
  EXPECT_TRUE(Logged(4, "protocol error"));
  // The log setting belongs to the library and outlives the test, and other tests look for level 2
  // lines.
  FEX_LOG_CFG_S back{&OnLog, 2};
  ASSERT_EQ(FexSetConfig(FEX_CFG_LOG, &back, sizeof back), 0);
}

}  // namespace
