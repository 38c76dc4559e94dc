// HTTP/2 serving over a socket pair, driven by an nghttp2 client session in the test.
#include "ziv/server/http2/http2.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/rt/chan.h"
#include "common/rt/eventually.h"
#include "ziv/core/http/testing.h"
#include "ziv/server/http2/seams.h"
#include "ziv/server/poll/descriptors.h"

namespace ziv::server::http2 {
namespace {

namespace http = ziv::core::http;
namespace poll = ziv::server::poll;
using namespace std::chrono_literals;

// ---- a minimal HTTP/2 client ----

struct Answer {
  int status = 0;
  std::vector<int> interim;  // statuses of 1xx heads before the answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;      // unless the client keeps no bodies
  uint64_t received = 0;  // body bytes
  bool closed = false;
  uint32_t code = 0;
  std::string Get(std::string_view n) const {
    for (auto& [k, v] : headers)
      if (k == n) return v;
    return "";
  }
};

class Client {
 public:
  // autoWindow: the library gives back what arrived (WINDOW_UPDATE) by itself; without it the windows
  // open only through OpenWindow.
  explicit Client(int fd, bool autoWindow = true) : fd_(fd) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
               uint8_t, void* u) -> int {
          auto& a = static_cast<Client*>(u)->answers[f->hd.stream_id];
          std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
          if (name == ":status" && std::stoi(value) < 200)
            a.interim.push_back(std::stoi(value));
          else if (name == ":status")
            a.status = std::stoi(value);
          else
            a.headers.emplace_back(name, value);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) -> int {
          auto* c = static_cast<Client*>(u);
          Answer& a = c->answers[id];
          a.received += len;
          if (c->keepBodies) a.body.append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session*, int32_t id, uint32_t code, void* u) -> int {
      auto& a = static_cast<Client*>(u)->answers[id];
      a.closed = true;
      a.code = code;
      return 0;
    });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) -> int {
      if (f->hd.type != NGHTTP2_GOAWAY) return 0;
      static_cast<Client*>(u)->goaway = true;
      static_cast<Client*>(u)->goawayCode = f->goaway.error_code;
      return 0;
    });
    // Header blocks as large as a test wants to send (the library's own limit is 64 KiB).
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
    if (!autoWindow) nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&s_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Client() {
    nghttp2_session_del(s_);
    if (fd_ >= 0) ::close(fd_);
  }
  void CloseSocket() {
    ::close(fd_);
    fd_ = -1;
  }

  int32_t Submit(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
                 std::vector<std::pair<std::string, std::string>> extra = {}, std::string authority = "dev.example",
                 bool holdBody = false) {
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", method}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
    for (auto& e : extra) h.push_back(e);
    std::vector<nghttp2_nv> nv;
    for (auto& [k, v] : h)
      nv.push_back({(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider prd{};
    Upload* up = nullptr;
    if (holdBody) body = std::string();
    if (body) {
      uploads_.push_back(std::make_unique<Upload>(Upload{*body, 0, holdBody}));
      up = uploads_.back().get();
      prd.source.ptr = up;
      prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                             nghttp2_data_source* src, void*) -> ssize_t {
        auto* u = static_cast<Upload*>(src->ptr);
        if (u->hold) return NGHTTP2_ERR_DEFERRED;  // a body that never ends
        size_t k = std::min(len, u->data.size() - u->pos);
        std::memcpy(buf, u->data.data() + u->pos, k);
        u->pos += k;
        if (u->pos == u->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(k);
      };
    }
    int32_t id = nghttp2_submit_request(s_, nullptr, nv.data(), nv.size(), body ? &prd : nullptr, nullptr);
    answers[id];
    if (holdBody) held_[id] = up;
    return id;
  }
  // Sends the whole body of a stream submitted with holdBody.
  void SendHeldBody(int32_t id, std::string data) {
    Upload* u = held_.at(id);
    u->data = std::move(data);
    u->hold = false;
    nghttp2_session_resume_data(s_, id);
  }
  void Reset(int32_t id) { nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  // SETTINGS_INITIAL_WINDOW_SIZE: the window of every stream, open or to come.
  void StreamWindow(uint32_t n) {
    nghttp2_settings_entry e{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, n};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, &e, 1);
  }
  // WINDOW_UPDATE of a stream (0: the connection).
  void OpenWindow(int32_t id, int32_t n) { nghttp2_submit_window_update(s_, NGHTTP2_FLAG_NONE, id, n); }
  // The id of the next stream (above every one used so far).
  void SkipTo(int32_t id) { nghttp2_session_set_next_stream_id(s_, id); }
  // Bytes past the library, between two of its frames (after a RunUntil has sent all it had).
  void SendRaw(const std::string& b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }

  // Drives the connection until done() holds; false when the peer went away first or on a stall of
  // many seconds (a broken server, not a timing assertion), or of limit.
  bool RunUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit = 30s) {
    auto giveUp = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // A peer that has gone may still have left frames to read (its GOAWAY): sending stops, reading
      // goes on.
      while (!sendBroken) {
        const uint8_t* d;
        ssize_t n = nghttp2_session_mem_send(s_, &d);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(fd_, d + off, n - off, MSG_NOSIGNAL);
          if (w <= 0) {
            sendBroken = true;
            break;
          }
          off += w;
        }
      }
      if (done()) return true;
      if (eof || std::chrono::steady_clock::now() > giveUp) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, in_.data(), in_.size(), 0);
      if (n <= 0) {
        eof = true;
        continue;
      }
      if (nghttp2_session_mem_recv(s_, reinterpret_cast<uint8_t*>(in_.data()), n) < 0) return false;
    }
  }
  bool RunUntilClosed(std::vector<int32_t> ids, std::chrono::nanoseconds limit = 30s) {
    return RunUntil(
        [&] {
          for (auto id : ids)
            if (!answers[id].closed) return false;
          return true;
        },
        limit);
  }

  std::map<int32_t, Answer> answers;
  bool goaway = false, eof = false, sendBroken = false;
  uint32_t goawayCode = 0;
  bool keepBodies = true;  // false: only their sizes are counted (downloads of gigabytes)

 private:
  struct Upload {
    std::string data;
    size_t pos;
    bool hold;
  };
  int fd_;
  nghttp2_session* s_ = nullptr;
  std::vector<std::unique_ptr<Upload>> uploads_;
  std::map<int32_t, Upload*> held_;  // the bodies held back, by stream
  std::string in_ = std::string(256 * 1024, '\0');  // as fast a reader as the server is a writer
};

// ---- fixture: ServeHTTP2 on one end of a socket pair, the client on the other ----

// What the servers of the test wrote to their sockets, and the CPU time of the threads that wrote it, by
// thread: a loop's thread writes the answers of its own connections and holds its loop while it works.
// Its CPU time counts that work alone, however busy the machine is.
class Tally {
 public:
  struct Mark {
    uint64_t bytes = 0;
    int64_t cpuNs = 0;
  };
  using Marks = std::map<pid_t, Mark>;  // by thread (its kernel id: a thread's may be reused at once)

  static Tally& Get() {
    static Tally* t = new Tally;  // pool threads may write as the program ends
    return *t;
  }
  static int64_t CpuOf(clockid_t c) {
    timespec ts{};
    if (::clock_gettime(c, &ts) != 0) return 0;  // a thread that has ended
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
  }
  // The calling thread wrote n bytes (0: it only becomes known); returns its mark.
  Mark Add(size_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    auto [it, fresh] = threads_.try_emplace(::gettid());
    if (fresh) ::pthread_getcpuclockid(::pthread_self(), &it->second.clock);
    it->second.bytes += n;
    return Mark{it->second.bytes, CpuOf(CLOCK_THREAD_CPUTIME_ID)};
  }
  // Every known thread's mark, now.
  Marks Now() const {
    std::lock_guard<std::mutex> lk(mu_);
    Marks m;
    for (const auto& [id, t] : threads_) m[id] = Mark{t.bytes, CpuOf(t.clock)};
    return m;
  }
  // How far the calling thread got since the marks (nothing if it was not known then).
  std::optional<Mark> MineSince(const Marks& then) {
    auto it = then.find(::gettid());
    if (it == then.end()) return std::nullopt;
    Mark now = Add(0);
    return Mark{now.bytes - it->second.bytes, now.cpuNs - it->second.cpuNs};
  }

 private:
  struct Thread {
    clockid_t clock{};
    uint64_t bytes = 0;
  };
  mutable std::mutex mu_;
  std::map<pid_t, Thread> threads_;
};

// A plain socket that counts the times the session gave its buffers back, the writes it refused for
// want of room, and what it wrote (the writing thread and its mark at the last write).
class CountingTransport final : public conn::Transport {
 public:
  CountingTransport(int fd, std::string peer) : t_(fd, std::move(peer)) {}
  conn::IoResult Read(char* buf, size_t n) override { return t_.Read(buf, n); }
  conn::IoResult Write(const char* data, size_t n) override {
    conn::IoResult r = t_.Write(data, n);
    if (r.io == conn::Io::kOk) {
      Tally::Mark m = Tally::Get().Add(r.n);
      std::lock_guard<std::mutex> lk(mu_);
      last_ = {::gettid(), m};
    } else if (r.io == conn::Io::kWantWrite) {
      ++full;
    }
    return r;
  }
  bool Drained() const override { return t_.Drained(); }
  int Fd() const override { return t_.Fd(); }
  std::string LastError() const override { return t_.LastError(); }
  std::string PeerName() const override { return t_.PeerName(); }
  void ReleaseBuffers() override { ++releases; }
  std::pair<pid_t, Tally::Mark> LastWrite() const {
    std::lock_guard<std::mutex> lk(mu_);
    return last_;
  }
  std::atomic<int> releases{0}, full{0};

 private:
  conn::PlainTransport t_;
  mutable std::mutex mu_;
  std::pair<pid_t, Tally::Mark> last_;
};

// ServeHTTP2 on one end of a socket pair, on a thread of its own until the connection ends; the other
// end is a client's. buffer: both ends' socket buffers in bytes (0: the system's).
class Served {
 public:
  Served(Handler h, const Settings& s, int buffer = 0) : handler_(std::move(h)) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    for (int fd : fds_) {
      // Beyond the system's limit for the test's root, else as far as it goes.
      if (buffer > 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
      if (buffer > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    transport = std::make_unique<CountingTransport>(fds_[0], "10.0.0.1:5555");
    thread_ = std::thread([this, s] {
      err = ServeHTTP2(*transport, handler_, s).Text();
      done.Close();
    });
  }
  ~Served() { Join(); }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  int ClientEnd() const { return fds_[1]; }
  bool Running() const { return thread_.joinable(); }
  // Waits for ServeHTTP2 to return (after the client's end closed or the server ended the connection).
  void Join() {
    if (!thread_.joinable()) return;
    thread_.join();
    ::close(fds_[0]);
  }

  std::unique_ptr<CountingTransport> transport;
  common::rt::Chan<char> done{0};
  std::string err;

 private:
  int fds_[2] = {-1, -1};
  const Handler handler_;
  std::thread thread_;
};

class Http2Test : public ::testing::Test {
 protected:
  void Start(Handler h, Settings s = {}) {
    served_ = std::make_unique<Served>(std::move(h), s, socketBuffer);
    client = std::make_unique<Client>(served_->ClientEnd(), autoWindow);
  }
  // Waits for ServeHTTP2 to return (after the client end closed or the server ended the connection).
  void Stop() {
    if (!served_ || !served_->Running()) return;
    if (client) client->CloseSocket();
    served_->Join();
  }
  void TearDown() override {
    Stop();
    client.reset();
  }

  int Releases() const { return served_->transport->releases.load(); }
  // Writes refused for want of room in the socket.
  int Full() const { return served_->transport->full.load(); }
  // Closed once ServeHTTP2 has returned; then what it returned.
  common::rt::Chan<char>& Done() { return served_->done; }
  const std::string& ServerError() const { return served_->err; }

  std::unique_ptr<Client> client;
  bool autoWindow = true;  // for the client made by Start
  int socketBuffer = 0;    // for the socket pair made by Start

 private:
  std::unique_ptr<Served> served_;
};

std::string ReadAll(http::Request& r, size_t chunk, std::string* err = nullptr) {
  std::string out, e;
  std::vector<char> buf(chunk);
  for (;;) {
    long n = r.Body->Read(buf.data(), buf.size(), e);
    if (n < 0 && err) *err = e;
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// Streams of one connection run at the same time: every handler waits until all five have arrived,
// which could never happen if they ran one after another.
TEST_F(Http2Test, ConcurrentStreamsEachOnATaskOfTheirOwn) {
  constexpr int kStreams = 5;
  std::atomic<int> arrived{0};
  common::rt::Chan<char> gate{0};
  std::atomic<int> sawAll{0};
  Start([&](http::ResponseWriter& w, http::Request& r) {
    if (++arrived == kStreams) gate.Close();
    gate.RecvFor(20s);  // returns at once when closed
    if (gate.Closed()) ++sawAll;
    w.GetHeader().Set("Content-Type", "text/plain");
    w.Write(r.Method + " " + r.Path + " " + r.RawQuery);
  });
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(client->Submit("GET", "/s/" + std::to_string(i) + "?n=" + std::to_string(i)));
  ASSERT_TRUE(client->RunUntilClosed(ids));
  for (int i = 0; i < kStreams; ++i) {
    const Answer& a = client->answers[ids[i]];
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.code, NGHTTP2_NO_ERROR);
    EXPECT_EQ(a.Get("content-type"), "text/plain");
    EXPECT_EQ(a.body, "GET /s/" + std::to_string(i) + " n=" + std::to_string(i));
  }
  EXPECT_EQ(sawAll.load(), kStreams);
}

// The connection gives its buffers back only at rest: never while a stream is open, however much
// traffic its other streams make; once the last stream has ended.
TEST_F(Http2Test, BuffersAreGivenBackOnlyWhenNoStreamIsOpen) {
  common::rt::Chan<char> arrived{1}, gate{0};
  Start([&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/held") {
      arrived.TrySend(1);
      gate.RecvFor(20s);
    }
    w.Write("ok");
  });
  int32_t held = client->Submit("GET", "/held");
  ASSERT_TRUE(client->RunUntil([&] { return arrived.TryRecv().has_value(); }));
  const int busy = Releases();
  std::vector<int32_t> quick;
  for (int i = 0; i < 5; ++i) quick.push_back(client->Submit("GET", "/quick"));
  ASSERT_TRUE(client->RunUntilClosed(quick));
  EXPECT_EQ(Releases(), busy);
  gate.Close();
  ASSERT_TRUE(client->RunUntilClosed({held}));
  EXPECT_EQ(client->answers[held].body, "ok");
  EXPECT_TRUE(common::rt::Eventually([&] { return Releases() > busy; }));
}

// The request as the router sees it, and requests refused before any handler runs.
TEST_F(Http2Test, RequestFieldsAndBadTargets) {
  std::mutex mu;
  std::vector<http::Request*> seen;
  struct Got {
    std::string method, uri, path, query, host, proto, remote, peer, custom, cookie, hostHeader;
    int64_t contentLength = 99;
    int major = 0;
    bool tls = true, closed = true;
  };
  std::map<std::string, Got> got;
  Start([&](http::ResponseWriter& w, http::Request& r) {
    Got g{r.Method, r.RequestURI, r.Path, r.RawQuery, r.Host, r.Proto, r.RemoteAddr, r.Conn->PeerName(),
          r.Header.Get("X-Custom-Thing"), r.Header.Get("Cookie"), r.Header.Get("Host"), r.ContentLength,
          r.ProtoMajor, r.Conn->IsTLS(), r.Conn->IsClosed()};
    std::lock_guard<std::mutex> lk(mu);
    got[r.RequestURI] = g;
  });
  struct Case {
    std::string target, path, query;
    int status;  // 0: the stream is reset (the protocol library refuses the target)
  } cases[] = {
      {"/plain", "/plain", "", 200},
      {"/dir/a%20b?x=1&y=%41", "/dir/a b", "x=1&y=%41", 200},
      {"/a%2Fb?", "/a/b", "", 200},
      {"/%zz", "", "", 400},
      {"relative", "", "", 0},
  };
  std::vector<int32_t> ids;
  for (auto& c : cases)
    ids.push_back(client->Submit("GET", c.target, std::nullopt,
                                 {{"x-custom-thing", "v1"}, {"cookie", "a=1"}, {"cookie", "b=2"}}, "dev.example:8443"));
  ASSERT_TRUE(client->RunUntilClosed(ids));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target);
    EXPECT_EQ(client->answers[ids[i]].status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(client->answers[ids[i]].code, NGHTTP2_PROTOCOL_ERROR);
    }
    std::lock_guard<std::mutex> lk(mu);
    if (c.status != 200) {
      EXPECT_EQ(got.count(c.target), 0u) << "handler ran for a refused target";
      continue;
    }
    ASSERT_EQ(got.count(c.target), 1u);
    const Got& g = got[c.target];
    EXPECT_EQ(g.method, "GET");
    EXPECT_EQ(g.uri, c.target);
    EXPECT_EQ(g.path, c.path);
    EXPECT_EQ(g.query, c.query);
    EXPECT_EQ(g.host, "dev.example:8443");
    EXPECT_EQ(g.hostHeader, "");
    EXPECT_EQ(g.proto, "HTTP/2.0");
    EXPECT_EQ(g.major, 2);
    EXPECT_EQ(g.remote, "10.0.0.1:5555");
    EXPECT_EQ(g.peer, "10.0.0.1:5555");
    EXPECT_EQ(g.custom, "v1");
    EXPECT_EQ(g.cookie, "a=1; b=2");
    EXPECT_EQ(g.contentLength, 0);
    EXPECT_FALSE(g.tls);
    EXPECT_FALSE(g.closed);
  }
}

// Every answer carries the time it was made (Date) as an HTTP/1.1 answer does, answers refused before any
// handler ran too; a handler's own Date stands, alone.
TEST_F(Http2Test, AnswersCarryTheirDate) {
  Start([](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/own") w.GetHeader().Set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
    if (r.Path == "/empty") return;
    w.Write("x");
  });
  const auto before = std::chrono::system_clock::now() - 1s;  // the field has whole seconds
  const struct {
    std::string method, target;
    int status;
  } cases[] = {{"GET", "/plain", 200}, {"HEAD", "/plain", 200}, {"GET", "/empty", 200}, {"GET", "/%zz", 400},
               {"GET", "/own", 200}};
  std::vector<int32_t> ids;
  for (auto& c : cases) ids.push_back(client->Submit(c.method, c.target));
  ASSERT_TRUE(client->RunUntilClosed(ids));
  const auto after = std::chrono::system_clock::now();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].method + " " + cases[i].target);
    const Answer& a = client->answers[ids[i]];
    EXPECT_EQ(a.status, cases[i].status);
    EXPECT_EQ(std::count_if(a.headers.begin(), a.headers.end(), [](auto& h) { return h.first == "date"; }), 1);
    if (cases[i].target == "/own") {
      EXPECT_EQ(a.Get("date"), "Thu, 01 Jan 1970 00:00:00 GMT");
      continue;
    }
    std::chrono::system_clock::time_point t;
    ASSERT_TRUE(http::ParseHTTPDate(a.Get("date"), t)) << a.Get("date");
    EXPECT_TRUE(t >= before && t <= after) << a.Get("date");
  }
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// Bodies larger than every flow-control window, both ways, with a small per-stream output queue so
// that the handler's writes have to wait for the peer.
TEST_F(Http2Test, PostBodiesAndLargeAnswersUnderFlowControl) {
  Settings s;
  s.streamWindow = 64 * 1024;
  s.connectionWindow = 128 * 1024;
  s.maxQueuedPerStream = 32 * 1024;
  const std::string up = Pattern(3 << 20, 7), down = Pattern((2 << 20) + 123, 3);
  Start(
      [&](http::ResponseWriter& w, http::Request& r) {
        if (r.Path == "/early") {  // answers without reading the body, which never ends
          w.Write("early");
          return;
        }
        std::string err;
        std::string body = ReadAll(r, 7777, &err);
        w.GetHeader().Set("X-Length", std::to_string(r.ContentLength));
        w.GetHeader().Set("X-Same", body == up ? "yes" : "no");
        w.GetHeader().Set("Connection", "keep-alive");  // not sendable over HTTP/2: dropped
        if (r.Path == "/down") {
          for (size_t off = 0; off < down.size(); off += 100000) {
            auto part = std::string_view(down).substr(off, 100000);
            if (w.Write(part) != part.size()) return;
          }
          w.Flush();
        } else {
          w.WriteHeader(201);
          w.Write(std::to_string(body.size()));
        }
      },
      s);
  int32_t a = client->Submit("POST", "/up", up, {{"content-length", std::to_string(up.size())}});
  int32_t b = client->Submit("POST", "/up-unsized", up);
  int32_t c = client->Submit("POST", "/down", std::string());
  ASSERT_TRUE(client->RunUntilClosed({a, b, c}));
  EXPECT_EQ(client->answers[a].status, 201);
  EXPECT_EQ(client->answers[a].body, std::to_string(up.size()));
  EXPECT_EQ(client->answers[a].Get("x-length"), std::to_string(up.size()));
  EXPECT_EQ(client->answers[a].Get("x-same"), "yes");
  EXPECT_EQ(client->answers[a].Get("connection"), "");
  EXPECT_EQ(client->answers[b].Get("x-length"), "-1");
  EXPECT_EQ(client->answers[b].Get("x-same"), "yes");
  EXPECT_EQ(client->answers[c].status, 200);
  EXPECT_EQ(client->answers[c].Get("x-length"), "-1");  // a body was announced (no END_STREAM on HEADERS)
  EXPECT_TRUE(client->answers[c].body == down) << "answer of " << client->answers[c].body.size() << " bytes";
  // An answer complete before the body: the client is told to stop sending (RST_STREAM NO_ERROR). (The
  // body is announced larger than what is read before a handler runs, so the handler runs first.)
  int32_t e = client->Submit("POST", "/early", std::nullopt, {{"content-length", "10000000"}}, "dev.example", true);
  ASSERT_TRUE(client->RunUntilClosed({e}));
  EXPECT_EQ(client->answers[e].body, "early");
  EXPECT_EQ(client->answers[e].code, NGHTTP2_NO_ERROR);
  // The connection is still good afterwards.
  int32_t d = client->Submit("POST", "/up", "x");
  ASSERT_TRUE(client->RunUntilClosed({d}));
  EXPECT_EQ(client->answers[d].body, "1");
}

// ---- file parts ----

// A file of the test's own, removed at its end. Handlers open it as the file service does: a
// descriptor of their own, closed once WriteFile has returned.
class TempFile {
 public:
  explicit TempFile(std::string_view data = {}, std::filesystem::path dir = std::filesystem::temp_directory_path()) {
    std::string name = (dir / "h2-file.XXXXXX").string();
    fd_ = ::mkstemp(name.data());
    path_ = name;
    WriteAt(0, data);
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  void WriteAt(int64_t at, std::string_view d) {
    if (d.empty()) return;
    EXPECT_EQ(::pwrite(fd_, d.data(), d.size(), at), (ssize_t)d.size());
  }
  void Resize(int64_t n) { EXPECT_EQ(::ftruncate(fd_, n), 0); }
  int Open() const { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); }

 private:
  int fd_ = -1;
  std::string path_;
};

// Writes length bytes of f from offset through the writer's WriteFile, as the file service does.
int64_t SendFile(http::ResponseWriter& w, const TempFile& f, int64_t offset, int64_t length) {
  int fd = f.Open();
  int64_t n = w.WriteFile(fd, offset, length);
  ::close(fd);
  return n;
}

// The process's descriptors of the test's files (TempFile's own among them). Only those: a descriptor that
// another part of the process holds for a moment (the time zone's file, read by a first log line) would
// make a count of all of them change under the test.
size_t OpenDescriptors() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).filename().string().starts_with("h2-file.")) ++n;
  }
  return n;
}

// A file part goes out after the bytes written before it, read from the file as the peer's window
// opens: here from a window of 0, one byte at a time. Its handler has returned long before, holding
// neither a thread nor a unit of the handler budget. The streams of one file share one descriptor of
// it, closed when the last of them ends.
TEST_F(Http2Test, FilePartsGoOutAsTheWindowOpens) {
  const std::string content = Pattern(1500, 5);
  TempFile f(content);
  Settings s;
  s.idleTimeout = 0s;  // the window may stay shut as long as the test likes
  autoWindow = false;
  std::atomic<int> returned{0};
  std::atomic<int64_t> accepted{-1};
  Start(
      [&](http::ResponseWriter& w, http::Request& r) {
        if (r.Path == "/file") {
          w.Write("head:");
          accepted = SendFile(w, f, 0, static_cast<int64_t>(content.size()));
        }
        ++returned;
      },
      s);
  int32_t warm = client->Submit("GET", "/warm");
  ASSERT_TRUE(client->RunUntilClosed({warm}));
  const size_t descriptors = OpenDescriptors();
  client->StreamWindow(0);
  int32_t id = client->Submit("GET", "/file"), other = client->Submit("GET", "/file");
  ASSERT_TRUE(client->RunUntil([&] {
    return returned.load() == 3 && client->answers[id].status == 200 && client->answers[other].status == 200;
  }));
  EXPECT_EQ(accepted.load(), static_cast<int64_t>(content.size()));
  EXPECT_TRUE(common::rt::Eventually([] { return ziv::server::poll::Budget::Get().Running() == 0; }));
  EXPECT_EQ(OpenDescriptors(), descriptors + 1);
  EXPECT_EQ(client->answers[id].body, "");
  client->OpenWindow(other, 1 << 20);
  ASSERT_TRUE(client->RunUntilClosed({other}));
  EXPECT_TRUE(client->answers[other].body == "head:" + content) << client->answers[other].body.size() << " bytes";
  EXPECT_EQ(OpenDescriptors(), descriptors + 1);  // still read by the first
  int frames = 0;
  while (!client->answers[id].closed) {
    const size_t had = client->answers[id].body.size();
    client->OpenWindow(id, 1);
    ASSERT_TRUE(client->RunUntil([&] { return client->answers[id].body.size() > had || client->answers[id].closed; }));
    ASSERT_LE(client->answers[id].body.size(), had + 1);
    ++frames;
  }
  EXPECT_EQ(client->answers[id].code, NGHTTP2_NO_ERROR);
  EXPECT_TRUE(client->answers[id].body == "head:" + content) << client->answers[id].body.size() << " bytes";
  EXPECT_GE(frames, static_cast<int>(content.size() + 5));
  EXPECT_TRUE(common::rt::Eventually([&] { return OpenDescriptors() == descriptors; }));
}

// What a handler holds until its answer is out (AfterAnswer: a download's permit) is given back once its
// stream has closed: not while its file waits for the peer's window, and also when the peer resets the
// stream instead of taking the answer.
TEST_F(Http2Test, AfterAnswerRunsOnceTheStreamHasClosed) {
  const std::string content = Pattern(1500, 7);
  TempFile f(content);
  Settings s;
  s.idleTimeout = 0s;
  autoWindow = false;
  std::atomic<int> returned{0};
  std::mutex mu;
  std::vector<std::string> done;
  Start(
      [&](http::ResponseWriter& w, http::Request& r) {
        SendFile(w, f, 0, static_cast<int64_t>(content.size()));
        w.AfterAnswer([&, path = r.Path] {
          std::lock_guard<std::mutex> lk(mu);
          done.push_back(path);
        });
        ++returned;
      },
      s);
  auto doneSoFar = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return done;
  };
  client->StreamWindow(0);
  int32_t taken = client->Submit("GET", "/taken"), cut = client->Submit("GET", "/cut");
  ASSERT_TRUE(client->RunUntil([&] {
    return returned.load() == 2 && client->answers[taken].status == 200 && client->answers[cut].status == 200;
  }));
  // Both handlers have returned; neither answer has gone out.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(doneSoFar().empty());
  client->OpenWindow(taken, 1 << 20);
  ASSERT_TRUE(client->RunUntilClosed({taken}));
  EXPECT_EQ(client->answers[taken].body, content);
  EXPECT_TRUE(common::rt::Eventually([&] { return doneSoFar() == std::vector<std::string>{"/taken"}; }));
  client->Reset(cut);
  ASSERT_TRUE(client->RunUntilClosed({cut}));
  EXPECT_TRUE(common::rt::Eventually([&] { return doneSoFar() == std::vector<std::string>{"/taken", "/cut"}; }));
}

// What an answer gives back at its end comes back on a task once its stream has closed, a moment after
// the client may have had its last frame: the answer counts as ending from the close (before that frame
// goes out) until it has run, so that a request for the same thing waits for it rather than finding it
// taken. Answers written and files alike; held here (through the seam) at the moment between.
TEST_F(Http2Test, AnAnswerCountsAsEndingUntilWhatItGivesBackHasRun) {
  const std::string content = Pattern(1500, 3);
  TempFile f(content);
  std::atomic<int> given{0};
  Start([&](http::ResponseWriter& w, http::Request& r) {
    w.AfterAnswer([&] { ++given; });
    if (r.Path == "/file") SendFile(w, f, 0, static_cast<int64_t>(content.size()));
    else w.Write("text");
  });
  int n = 0;
  for (std::string path : {"/text", "/file"}) {
    http::testing::HeldAnswerEnds held;
    const int32_t id = client->Submit("GET", path);
    ASSERT_TRUE(client->RunUntilClosed({id})) << path;
    EXPECT_EQ(client->answers[id].body, path == "/file" ? content : "text") << path;
    // The client has it all; what it gives back has not come back yet.
    EXPECT_EQ(given.load(), n) << path;
    EXPECT_EQ(http::AnswersEnding(), 1) << path;
    held.Release();
    EXPECT_TRUE(common::rt::Eventually([&] { return given.load() == n + 1 && http::AnswersEnding() == 0; })) << path;
    ++n;
  }
}

// Files of every size go out whole, in order with what the handler writes around them: empty, one byte,
// larger than every window (with its length declared), a range far into a sparse file (offsets past
// 4 GiB) followed by a second part of it, and a declared length past 4 GiB, of which the client takes a
// few MiB before it resets the stream.
TEST_F(Http2Test, FilePartsOfEverySize) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  const std::string big = Pattern((3 << 20) + 7, 9);
  TempFile empty, one("1"), large(big), sparse;
  sparse.Resize(6 * kGiB);
  sparse.WriteAt(5 * kGiB, "marker");
  sparse.WriteAt(6 * kGiB - 4, "last");
  struct Case {
    std::string path;
    std::string want;  // between "<" and ">"
  } cases[] = {
      {"/empty", ""},
      {"/one", "1"},
      {"/large", big},
      {"/sparse", std::string(1000, '\0') + "marker" + std::string(64 * 1024 - 1006, '\0') + "last"},
  };
  std::mutex mu;
  std::map<std::string, std::vector<int64_t>> accepted;
  Start([&](http::ResponseWriter& w, http::Request& r) {
    std::vector<int64_t> got;
    if (r.Path == "/huge") {
      w.GetHeader().Set("Content-Length", std::to_string(4 * kGiB + 100));
      got.push_back(SendFile(w, sparse, 0, 4 * kGiB + 100));
    } else {
      if (r.Path == "/large") w.GetHeader().Set("Content-Length", std::to_string(big.size() + 2));
      w.Write("<");
      if (r.Path == "/empty") got.push_back(SendFile(w, empty, 0, 0));
      if (r.Path == "/one") got.push_back(SendFile(w, one, 0, 1));
      if (r.Path == "/large") got.push_back(SendFile(w, large, 0, static_cast<int64_t>(big.size())));
      if (r.Path == "/sparse") {
        got.push_back(SendFile(w, sparse, 5 * kGiB - 1000, 64 * 1024));
        got.push_back(SendFile(w, sparse, 6 * kGiB - 4, 4));
      }
      w.Write(">");
    }
    std::lock_guard<std::mutex> lk(mu);
    accepted[r.Path] = got;
  });
  std::vector<int32_t> ids;
  for (auto& c : cases) ids.push_back(client->Submit("GET", c.path));
  ASSERT_TRUE(client->RunUntilClosed(ids));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    const Answer& a = client->answers[ids[i]];
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.code, NGHTTP2_NO_ERROR);
    EXPECT_TRUE(a.body == "<" + cases[i].want + ">") << a.body.size() << " bytes";
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(accepted["/empty"], std::vector<int64_t>{0});
    EXPECT_EQ(accepted["/one"], std::vector<int64_t>{1});
    EXPECT_EQ(accepted["/large"], std::vector<int64_t>{static_cast<int64_t>(big.size())});
    EXPECT_EQ(accepted["/sparse"], (std::vector<int64_t>{64 * 1024, 4}));
  }
  int32_t huge = client->Submit("GET", "/huge");
  ASSERT_TRUE(client->RunUntil([&] { return client->answers[huge].body.size() >= (4u << 20); }));
  EXPECT_EQ(client->answers[huge].Get("content-length"), std::to_string(4 * kGiB + 100));
  EXPECT_EQ(client->answers[huge].body.find_first_not_of('\0'), std::string::npos);
  client->Reset(huge);
  ASSERT_TRUE(client->RunUntilClosed({huge}));
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(accepted["/huge"], std::vector<int64_t>{4 * kGiB + 100});
}

// A stream is over once its handler has returned and its answer is out or cut: its WhenOver function runs
// then, its AtEnd one as its handler returns (its file part still going out). Until it is over, Close (its
// session's end) still cuts it, file part and all (RST_STREAM CANCEL), and what its handler held until its
// answer was out comes back.
TEST_F(Http2Test, AStreamIsOverOnceItsAnswerIsOutOrCut) {
  const std::string content = Pattern(5000, 4);
  TempFile f(content);
  Settings s;
  s.idleTimeout = 0s;
  autoWindow = false;
  std::mutex mu;
  std::map<std::string, Http2StreamConn*> conns;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(std::move(e));
  };
  auto noted = [&] {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> e = events;
    std::sort(e.begin(), e.end());
    return e;
  };
  Start(
      [&](http::ResponseWriter& w, http::Request& r) {
        auto* c = dynamic_cast<Http2StreamConn*>(r.Conn);
        ASSERT_NE(c, nullptr);
        c->AtEnd([&, path = r.Path] { note("returned " + path); });
        c->WhenOver([&, path = r.Path] { note("over " + path); });
        w.AfterAnswer([&, path = r.Path] { note("given back " + path); });
        SendFile(w, f, 0, static_cast<int64_t>(content.size()));
        std::lock_guard<std::mutex> lk(mu);
        conns[r.Path] = c;
      },
      s);
  client->StreamWindow(0);
  const int32_t out = client->Submit("GET", "/out"), cut = client->Submit("GET", "/cut");
  ASSERT_TRUE(client->RunUntil([&] { return client->answers[out].status == 200 && client->answers[cut].status == 200; }));
  // Both handlers have returned, given their units back and handed their files over.
  ASSERT_TRUE(common::rt::Eventually([] { return ziv::server::poll::Budget::Get().Running() == 0; }));
  EXPECT_EQ(noted(), (std::vector<std::string>{"returned /cut", "returned /out"}));
  Http2StreamConn* c = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu);
    c = conns["/cut"];
  }
  c->Close();
  ASSERT_TRUE(client->RunUntilClosed({cut}));
  EXPECT_EQ(client->answers[cut].code, NGHTTP2_CANCEL);
  EXPECT_EQ(client->answers[cut].body, "");
  EXPECT_TRUE(common::rt::Eventually([&] {
    return noted() == std::vector<std::string>{"given back /cut", "over /cut", "returned /cut", "returned /out"};
  }));
  client->OpenWindow(out, 1 << 20);
  ASSERT_TRUE(client->RunUntilClosed({out}));
  EXPECT_EQ(client->answers[out].code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(client->answers[out].body, content);
  EXPECT_TRUE(common::rt::Eventually([&] {
    return noted() == std::vector<std::string>{"given back /cut", "given back /out", "over /cut", "over /out",
                                               "returned /cut", "returned /out"};
  }));
}

// A stream the client has reset no longer counts against its concurrent streams, though its handler runs
// on: a client that cancels a whole window of slow requests may open as many new ones at once, and they are
// answered, round after round; it is never sent away for it.
TEST_F(Http2Test, CancelledStreamsGiveTheirPlaceBack) {
  constexpr int kStreams = 32, kRounds = 3;
  common::rt::Chan<char> release{0};  // closed to let the slow handlers return
  std::atomic<int> slow{0}, slowDone{0};
  Start([&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/slow") {
      ++slow;
      release.RecvFor(120s);  // returns at once when closed
      ++slowDone;
    }
    w.Write("answer");
  });
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<int32_t> slowIds, quick;
    for (int i = 0; i < kStreams; ++i) slowIds.push_back(client->Submit("GET", "/slow"));
    ASSERT_TRUE(client->RunUntil([&] { return slow.load() == kStreams * (round + 1); }));
    for (int32_t id : slowIds) client->Reset(id);
    for (int i = 0; i < kStreams; ++i) quick.push_back(client->Submit("GET", "/quick"));
    ASSERT_TRUE(client->RunUntilClosed(quick));
    for (int32_t id : quick) {
      EXPECT_EQ(client->answers[id].code, NGHTTP2_NO_ERROR) << id;
      EXPECT_EQ(client->answers[id].body, "answer") << id;
    }
  }
  EXPECT_FALSE(client->goaway);
  EXPECT_EQ(slowDone.load(), 0);
  release.Close();
  EXPECT_TRUE(common::rt::Eventually([&] { return slowDone.load() == kStreams * kRounds; }));
}

// A file that shrank before all of its part was sent: the stream is reset (INTERNAL_ERROR) after the
// bytes still there; the connection serves on.
TEST_F(Http2Test, AShrunkFileResetsItsStream) {
  const std::string content = Pattern(100000, 2);
  TempFile f(content);
  std::atomic<int> returned{0};
  Start([&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/file") {
      SendFile(w, f, 0, static_cast<int64_t>(content.size()));
    } else {
      w.Write("ok");
    }
    ++returned;
  });
  client->StreamWindow(0);
  int32_t id = client->Submit("GET", "/file");
  ASSERT_TRUE(client->RunUntil([&] { return returned.load() == 1 && client->answers[id].status == 200; }));
  f.Resize(10000);
  client->StreamWindow(65535);
  ASSERT_TRUE(client->RunUntilClosed({id}));
  EXPECT_EQ(client->answers[id].code, NGHTTP2_INTERNAL_ERROR);
  EXPECT_TRUE(client->answers[id].body == content.substr(0, 10000)) << client->answers[id].body.size() << " bytes";
  int32_t next = client->Submit("GET", "/next");
  ASSERT_TRUE(client->RunUntilClosed({next}));
  EXPECT_EQ(client->answers[next].body, "ok");
  EXPECT_FALSE(client->goaway);
}

// Two files served as /first and /second; the client opens the windows itself.
class TwoFiles : public Http2Test {
 protected:
  // Starts serving; the process's descriptors once the pool's own are made.
  size_t Serve() {
    autoWindow = false;
    Start([this](http::ResponseWriter& w, http::Request& r) {
      if (r.Path == "/first") SendFile(w, first, 0, static_cast<int64_t>(held.size()));
      if (r.Path == "/second") SendFile(w, second, 0, static_cast<int64_t>(other.size()));
    });
    int32_t warm = client->Submit("GET", "/warm");
    EXPECT_TRUE(client->RunUntilClosed({warm}));
    return OpenDescriptors();
  }
  const std::string held = Pattern(5000, 3), other = Pattern(300000, 8);
  TempFile first{held}, second{other};
};

// Beyond the files whose descriptors the sessions may hold, a file goes through Write in pieces, and out
// whole all the same; more streams of a file already held share its descriptor.
TEST_F(TwoFiles, FilesBeyondTheDescriptorShareGoThroughWrite) {
  const size_t descriptors = Serve();
  SetOpenFileLimit(1);
  client->StreamWindow(0);
  int32_t a = client->Submit("GET", "/first"), b = client->Submit("GET", "/first");
  ASSERT_TRUE(client->RunUntil([&] { return client->answers[a].status == 200 && client->answers[b].status == 200; }));
  EXPECT_TRUE(common::rt::Eventually([&] { return OpenDescriptors() == descriptors + 1; }));
  int32_t c = client->Submit("GET", "/second");
  ASSERT_TRUE(client->RunUntil([&] { return client->answers[c].status == 200; }));
  client->OpenWindow(c, 1 << 20);
  client->OpenWindow(0, 1 << 20);
  ASSERT_TRUE(client->RunUntilClosed({c}));
  EXPECT_EQ(client->answers[c].code, NGHTTP2_NO_ERROR);
  EXPECT_TRUE(client->answers[c].body == other) << client->answers[c].body.size() << " bytes";
  EXPECT_EQ(OpenDescriptors(), descriptors + 1);
  client->OpenWindow(a, 1 << 20);
  client->OpenWindow(b, 1 << 20);
  ASSERT_TRUE(client->RunUntilClosed({a, b}));
  EXPECT_EQ(client->answers[a].body, held);
  EXPECT_EQ(client->answers[b].body, held);
  SetOpenFileLimit(0);
}

// When the descriptor budget is spent, the file that no stream has read from for the longest gives way to
// a newcomer's: its streams are reset (CANCEL) at once, whatever their windows, and its descriptor is
// closed before the newcomer's is taken. The newcomer's file goes out whole.
TEST_F(TwoFiles, AQuietFileGivesWayWhenTheDescriptorBudgetIsSpent) {
  const size_t descriptors = Serve();
  // All of the budget but one is held elsewhere.
  auto& budget = ziv::server::poll::Descriptors::Get();
  int64_t elsewhere = 0;
  for (; budget.Held() + 1 < budget.Size(); ++elsewhere) ASSERT_TRUE(budget.Take());
  client->StreamWindow(0);
  int32_t a = client->Submit("GET", "/first"), b = client->Submit("GET", "/first");
  ASSERT_TRUE(client->RunUntil([&] { return client->answers[a].status == 200 && client->answers[b].status == 200; }));
  EXPECT_TRUE(common::rt::Eventually([&] { return OpenDescriptors() == descriptors + 1; }));
  const int64_t held = budget.Held();
  int32_t c = client->Submit("GET", "/second");
  ASSERT_TRUE(client->RunUntil([&] {
    return client->answers[c].status == 200 && client->answers[a].closed && client->answers[b].closed;
  }));
  for (int32_t id : {a, b}) {
    EXPECT_EQ(client->answers[id].code, NGHTTP2_CANCEL) << id;
    EXPECT_EQ(client->answers[id].body, "") << id;
  }
  // The newcomer's descriptor took the place of the first file's (the handler's own closes as it returns).
  EXPECT_TRUE(common::rt::Eventually([&] { return budget.Held() == held && OpenDescriptors() == descriptors + 1; }));
  client->OpenWindow(c, 1 << 20);
  client->OpenWindow(0, 1 << 20);
  ASSERT_TRUE(client->RunUntilClosed({c}));
  EXPECT_EQ(client->answers[c].code, NGHTTP2_NO_ERROR);
  EXPECT_TRUE(client->answers[c].body == other) << client->answers[c].body.size() << " bytes";
  EXPECT_TRUE(common::rt::Eventually([&] { return OpenDescriptors() == descriptors; }));
  while (elsewhere-- > 0) budget.Give();
}

// A file asked back at the moment a second stream has found it open but not yet joined it (here through
// the seam between the two), once its only other stream has let go of it: the joining stream holds the
// last reference, and lets go of it only after the lock of the open files. It opens the file anew, its
// answer comes whole, and so does a later file answer.
TEST_F(TwoFiles, AFileAskedBackAsAStreamJoinsItIsOpenedAnew) {
  const size_t descriptors = Serve();
  client->StreamWindow(0);
  int32_t a = client->Submit("GET", "/first");
  ASSERT_TRUE(client->RunUntil([&] { return client->answers[a].status == 200; }));
  static std::atomic<bool> shed{false};
  seams::fileJoin.store(+[] {
    seams::fileJoin.store(nullptr);
    // The one quiet file, a's, is asked back by another thread meanwhile (holding none of this one's locks,
    // as a newcomer anywhere in the process would).
    std::thread([] { shed = ziv::server::poll::Descriptors::Get().Shed(); }).join();
  });
  int32_t b = client->Submit("GET", "/first");
  ASSERT_TRUE(client->RunUntil([&] { return client->answers[b].status == 200; }));
  client->OpenWindow(b, 1 << 20);
  client->OpenWindow(0, 1 << 20);
  ASSERT_TRUE(client->RunUntilClosed({a, b}));
  seams::fileJoin.store(nullptr);
  EXPECT_TRUE(shed.load());
  EXPECT_EQ(client->answers[a].code, NGHTTP2_CANCEL);
  EXPECT_EQ(client->answers[a].body, "");
  EXPECT_EQ(client->answers[b].code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(client->answers[b].body, held);
  int32_t c = client->Submit("GET", "/second");
  ASSERT_TRUE(client->RunUntil([&] { return client->answers[c].status == 200; }));
  client->OpenWindow(c, 1 << 20);
  ASSERT_TRUE(client->RunUntilClosed({c}));
  EXPECT_EQ(client->answers[c].code, NGHTTP2_NO_ERROR);
  EXPECT_TRUE(client->answers[c].body == other) << client->answers[c].body.size() << " bytes";
  EXPECT_TRUE(common::rt::Eventually([&] { return OpenDescriptors() == descriptors; }));
}

// Streams whose window stays shut while they have something to send are reset (CANCEL) after the idle
// time-out: a file part (its handler long returned) and an answer whose handler waits in Write. Once
// kStalledBeforeGoaway streams of a connection have been reset so, it is sent away (GOAWAY
// ENHANCE_YOUR_CALM). Every stream's descriptor is closed with it.
class StalledAnswers : public Http2Test {
 protected:
  // shut: shuts the window, the streams' own or the connection's.
  void Run(const std::function<void()>& shut) {
    TempFile f(Pattern(200000, 4));
    Settings s;
    s.idleTimeout = 200ms;
    s.maxQueuedPerStream = 16 * 1024;
    std::atomic<int> returned{0};
    common::rt::Chan<size_t> written{1};
    Start(
        [&](http::ResponseWriter& w, http::Request& r) {
          if (r.Path == "/fill") {
            w.Write(std::string(std::stoul(r.RawQuery), 'f'));
            return;
          }
          if (r.Path == "/file") SendFile(w, f, 0, 200000);
          if (r.Path == "/write") written.Send(w.Write(std::string(100000, 'w')));
          ++returned;
        },
        s);
    int32_t warm = client->Submit("GET", "/fill?0");
    ASSERT_TRUE(client->RunUntilClosed({warm}));
    const size_t descriptors = OpenDescriptors();
    shut();
    std::vector<int32_t> first = {client->Submit("GET", "/file"), client->Submit("GET", "/write")};
    ASSERT_TRUE(client->RunUntilClosed(first));
    for (int32_t id : first) {
      EXPECT_EQ(client->answers[id].status, 200) << id;
      EXPECT_EQ(client->answers[id].code, NGHTTP2_CANCEL) << id;
    }
    EXPECT_LT(written.RecvFor(10s).value_or(100000), 100000u);  // its Write gave up
    EXPECT_TRUE(common::rt::Eventually([&] { return returned.load() == 2; }));
    EXPECT_TRUE(common::rt::Eventually([] { return ziv::server::poll::Budget::Get().Running() == 0; }));
    EXPECT_TRUE(common::rt::Eventually([&] { return OpenDescriptors() == descriptors; }));
    EXPECT_FALSE(client->goaway);
    std::vector<int32_t> more;
    while (first.size() + more.size() + 1 < kStalledBeforeGoaway) more.push_back(client->Submit("GET", "/file"));
    ASSERT_TRUE(client->RunUntilClosed(more));
    for (int32_t id : more) EXPECT_EQ(client->answers[id].code, NGHTTP2_CANCEL) << id;
    EXPECT_FALSE(client->goaway);
    int32_t last = client->Submit("GET", "/file");
    ASSERT_TRUE(client->RunUntil([&] { return client->goaway && client->eof; }));
    EXPECT_EQ(client->goawayCode, NGHTTP2_ENHANCE_YOUR_CALM);
    EXPECT_EQ(client->answers[last].code, NGHTTP2_CANCEL);  // told before the GOAWAY
    Done().Recv();
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
};

TEST_F(StalledAnswers, StreamWindowShut) {
  Run([&] { client->StreamWindow(0); });
}

TEST_F(StalledAnswers, ConnectionWindowShut) {
  autoWindow = false;
  Run([&] {
    // An answer takes what is left of the connection's window, which the client never opens again.
    size_t taken = 0;
    for (auto& [id, a] : client->answers) taken += a.body.size();
    int32_t fill = client->Submit("GET", "/fill?" + std::to_string(65535 - taken));
    ASSERT_TRUE(client->RunUntilClosed({fill}));
    ASSERT_EQ(client->answers[fill].code, NGHTTP2_NO_ERROR);
  });
}

// A peer that takes nothing of what is written to it (its windows wide open, its socket full) is given up
// after the idle time-out: the connection ends.
TEST_F(Http2Test, APeerThatReadsNothingIsGivenUp) {
  TempFile f(Pattern(4 << 20, 6));
  Settings s;
  s.idleTimeout = 200ms;
  Start([&](http::ResponseWriter& w, http::Request&) { SendFile(w, f, 0, 4 << 20); }, s);
  client->StreamWindow(1 << 30);
  client->OpenWindow(0, 1 << 30);
  client->Submit("GET", "/file");
  client->RunUntil([] { return true; });  // sends, reads nothing
  EXPECT_TRUE(common::rt::Eventually([&] { return Done().Closed(); }));
}

// The write time-out bounds a stream's whole answer from its handler's start, as it bounds an HTTP/1.1
// answer: a client that opens its window by a little now and then (so that it never stays shut for the
// idle time-out) has its stream reset (CANCEL) once the time-out has passed, a file part and an answer
// whose handler waits in Write alike, and what their handlers held until their answers were out comes
// back. A handler slower than the time-out whose answer the client takes at once is answered whole.
class TrickledAnswers : public Http2Test {
 protected:
  static constexpr size_t kSize = 100000;
  static constexpr int64_t kBig = 16 << 20;  // far more than the sockets hold
  void Serve(std::chrono::milliseconds writeTimeout, std::chrono::nanoseconds idle = 5s) {
    Settings s;
    s.idleTimeout = idle;
    s.writeTimeout = writeTimeout;
    s.maxQueuedPerStream = 16 * 1024;
    autoWindow = false;
    Start(
        [this, writeTimeout](http::ResponseWriter& w, http::Request& r) {
          ++registered_;
          w.AfterAnswer([this, path = r.Path] {
            std::lock_guard<std::mutex> lk(mu_);
            released_.push_back(path);
          });
          if (r.Path == "/file") SendFile(w, file_, 0, kSize);
          if (r.Path == "/big") SendFile(w, *big_, 0, kBig);
          if (r.Path == "/write") w.Write(std::string(kSize, 'w'));
          if (r.Path == "/late") {
            std::this_thread::sleep_for(2 * writeTimeout);
            w.Write("late");
          }
        },
        s);
    client->StreamWindow(100);
  }
  // Opens the window of each stream still open by 100 bytes every 20 ms until done holds; notes when
  // each stream closed (since the call).
  bool Trickle(const std::vector<int32_t>& ids, const std::function<bool()>& done) {
    const auto start = Clock::now();
    auto next = start;
    return client->RunUntil([&] {
      const auto now = Clock::now();
      for (int32_t id : ids)
        if (client->answers[id].closed && !closedAfter.count(id)) closedAfter[id] = now - start;
      if (now >= next) {
        for (int32_t id : ids)
          if (!client->answers[id].closed) client->OpenWindow(id, 100);
        next = now + 20ms;
      }
      return done();
    });
  }
  // The file of /big, made once.
  void MakeBig() {
    if (!big_) big_ = std::make_unique<TempFile>(Pattern(kBig, 5));
  }
  std::vector<std::string> Released() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> r = released_;
    std::sort(r.begin(), r.end());
    return r;
  }
  // The streams left end with the connection: their AfterAnswer functions run before the fixture goes.
  void TearDown() override {
    Http2Test::TearDown();
    EXPECT_TRUE(common::rt::Eventually([&] { return Released().size() == static_cast<size_t>(registered_.load()); }));
  }

  using Clock = std::chrono::steady_clock;
  std::map<int32_t, Clock::duration> closedAfter;

 private:
  TempFile file_{Pattern(kSize, 3)};
  std::unique_ptr<TempFile> big_;
  std::atomic<int> registered_{0};
  std::mutex mu_;
  std::vector<std::string> released_;
};

TEST_F(TrickledAnswers, AreResetOnceTheWriteTimeOutHasPassed) {
  const auto timeout = 300ms;
  Serve(timeout);
  const std::vector<int32_t> ids = {client->Submit("GET", "/file"), client->Submit("GET", "/write"),
                                    client->Submit("GET", "/late")};
  ASSERT_TRUE(Trickle(ids, [&] { return closedAfter.size() == ids.size(); }));
  for (int32_t id : {ids[0], ids[1]}) {
    const Answer& a = client->answers[id];
    EXPECT_EQ(a.status, 200) << id;
    EXPECT_EQ(a.code, NGHTTP2_CANCEL) << id;
    EXPECT_GT(a.received, 0u) << id;  // the window did open
    EXPECT_LT(a.received, kSize) << id;
    EXPECT_GE(closedAfter[id], timeout) << id;
    EXPECT_LT(closedAfter[id], timeout + 5s) << id;  // generous: a loaded machine, an emulator
  }
  EXPECT_EQ(client->answers[ids[2]].code, NGHTTP2_NO_ERROR);
  EXPECT_EQ(client->answers[ids[2]].body, "late");
  EXPECT_TRUE(common::rt::Eventually([&] { return Released() == std::vector<std::string>{"/file", "/late", "/write"}; }));
  EXPECT_FALSE(client->goaway);
  // The connection serves on.
  int32_t next = client->Submit("GET", "/next");
  ASSERT_TRUE(client->RunUntilClosed({next}));
  EXPECT_EQ(client->answers[next].code, NGHTTP2_NO_ERROR);
}

// Without a write time-out (the default) a trickled answer goes on as long as its window keeps opening.
TEST_F(TrickledAnswers, GoOnWithoutAWriteTimeOut) {
  Serve(0ms);
  int32_t id = client->Submit("GET", "/file");
  const auto start = Clock::now();
  ASSERT_TRUE(Trickle({id}, [&] { return client->answers[id].closed || Clock::now() - start >= 1s; }));
  EXPECT_FALSE(client->answers[id].closed);
  EXPECT_GT(client->answers[id].received, 0u);
  EXPECT_TRUE(Released().empty());
}

// What an answer holds (its file, what its handler holds until it is out) is let go at its write deadline,
// whatever holds it back, with an idle time-out (longer than any wait here) and without one. A client that
// opens its window by a little now and then has its stream reset (CANCEL), and its connection serves on.
// One that reads nothing at all (its windows wide open, the socket full) could never be told: its
// connection ends.
TEST_F(TrickledAnswers, WhatAnAnswerHoldsIsLetGoAtItsWriteDeadline) {
  MakeBig();
  const size_t descriptors = OpenDescriptors();
  const struct {
    const char* name;
    bool reads;  // trickles its window; else reads nothing
    std::chrono::seconds idle;
  } cases[] = {{"trickled, idle", true, 120s}, {"trickled", true, 0s}, {"unread, idle", false, 120s}, {"unread", false, 0s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.reads ? "/file" : "/big";
    auto released = [&] {
      const auto r = Released();
      return std::count(r.begin(), r.end(), path);
    };
    const auto before = released();
    Stop();
    Serve(300ms, c.idle);
    if (c.reads) {
      const int32_t id = client->Submit("GET", path);
      ASSERT_TRUE(Trickle({id}, [&] { return client->answers[id].closed; }));
      EXPECT_EQ(client->answers[id].code, NGHTTP2_CANCEL);
      EXPECT_LT(client->answers[id].received, kSize);
    } else {
      client->StreamWindow(1 << 30);
      client->OpenWindow(0, 1 << 30);
      client->Submit("GET", path);
      client->RunUntil([] { return true; });  // sends, reads nothing
    }
    EXPECT_TRUE(common::rt::Eventually([&] { return released() == before + 1 && OpenDescriptors() == descriptors; }));
    if (!c.reads) {
      EXPECT_TRUE(common::rt::Eventually([&] { return Done().Closed(); }));
      continue;
    }
    EXPECT_FALSE(client->goaway);
    const int32_t next = client->Submit("GET", "/next");
    ASSERT_TRUE(client->RunUntilClosed({next}));
    EXPECT_EQ(client->answers[next].code, NGHTTP2_NO_ERROR);
  }
}

// A new stream's id must be above every one the client has used (RFC 9113 section 5.1.1): one below is
// a connection error (GOAWAY PROTOCOL_ERROR). A late frame of a stream the server has reset (trailers
// that crossed its RST_STREAM) is no such stream: it is ignored.
TEST_F(Http2Test, AStreamBelowOneAlreadyOpenedEndsTheConnection) {
  Start([&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/reset") {
      r.Conn->Close();
    } else {
      w.Write("ok");
    }
  });
  // A literal field without indexing: the server's header table is left as it was.
  auto field = [](std::string_view n, std::string_view v) {
    return std::string(1, '\0') + char(n.size()) + std::string(n) + char(v.size()) + std::string(v);
  };
  auto headers = [&](int32_t id, bool request) {
    std::string block = request ? field(":method", "GET") + field(":scheme", "https") + field(":path", "/low") +
                                      field(":authority", "dev")
                                : field("x-trailer", "1");
    std::string f;
    for (int shift : {16, 8, 0}) f += char((block.size() >> shift) & 0xff);
    f += char(NGHTTP2_HEADERS);
    f += char(NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM);
    for (int shift : {24, 16, 8, 0}) f += char((id >> shift) & 0xff);
    return f + block;
  };
  int32_t reset = client->Submit("POST", "/reset", std::nullopt, {{"content-length", "100000"}}, "dev.example", true);
  ASSERT_TRUE(client->RunUntilClosed({reset}));
  ASSERT_EQ(client->answers[reset].code, NGHTTP2_CANCEL);
  client->SendRaw(headers(reset, false));  // its trailers, late
  int32_t after = client->Submit("GET", "/after");
  ASSERT_TRUE(client->RunUntilClosed({after}));
  EXPECT_EQ(client->answers[after].body, "ok");
  EXPECT_FALSE(client->goaway);
  client->SkipTo(after + 6);
  int32_t high = client->Submit("GET", "/high");
  ASSERT_TRUE(client->RunUntilClosed({high}));
  EXPECT_EQ(client->answers[high].body, "ok");
  client->SendRaw(headers(high - 2, true));  // never used, below one that was
  ASSERT_TRUE(client->RunUntil([&] { return client->goaway; }));
  EXPECT_EQ(client->goawayCode, NGHTTP2_PROTOCOL_ERROR);
  Done().Recv();
  EXPECT_NE(ServerError(), "");
}

// Writes after the stream ended are refused, whoever holds the writer; the exchange handle keeps the
// writer valid to ask.
TEST_F(Http2Test, LateWritesAfterTheStreamEndedAreRefused) {
  std::mutex mu;
  http::ResponseWriter* kept = nullptr;
  http::Request* keptReq = nullptr;
  http::ExchangePtr handle;
  common::rt::Chan<size_t> fromTask{1};
  Start([&](http::ResponseWriter& w, http::Request& r) {
    w.Write("first");
    if (r.Path != "/late") return;
    std::lock_guard<std::mutex> lk(mu);
    kept = &w;
    keptReq = &r;
    handle = w.ExchangeHandle();
    EXPECT_FALSE(w.Finished());
  });
  int32_t id = client->Submit("GET", "/late");
  ASSERT_TRUE(client->RunUntilClosed({id}));
  EXPECT_EQ(client->answers[id].body, "first");
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_NE(kept, nullptr);
  }
  EXPECT_TRUE(handle->Finished());
  EXPECT_TRUE(kept->Finished());
  // From another task while the connection still runs, and again after it has ended.
  std::thread([&] { fromTask.Send(kept->Write("late")); }).join();
  EXPECT_EQ(fromTask.Recv().value_or(99), 0u);
  kept->WriteHeader(500);
  kept->Flush();
  keptReq->Conn->Close();
  keptReq->Conn->NoKeepAlive();
  EXPECT_TRUE(keptReq->Conn->IsClosed());
  std::string err;
  char buf[8];
  EXPECT_LT(keptReq->Body->Read(buf, sizeof buf, err), 0);
  // Nothing more reached the client.
  int32_t next = client->Submit("GET", "/other");
  ASSERT_TRUE(client->RunUntilClosed({next}));
  EXPECT_EQ(client->answers[id].body, "first");
  Stop();
  EXPECT_EQ(kept->Write("after the connection"), 0u);
  EXPECT_TRUE(kept->Finished());
  handle.reset();
}

// Conn.Close resets only its own stream; a handler exception resets its stream; the connection and
// its other streams carry on.
TEST_F(Http2Test, StreamCloseAndFaultsResetOnlyTheirStream) {
  Start([&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/close") {
      r.Conn->Close();
      EXPECT_TRUE(r.Conn->IsClosed());
      EXPECT_EQ(w.Write("x"), 0u);
      EXPECT_TRUE(w.Finished());
      return;
    }
    if (r.Path == "/throw") throw std::runtime_error("handler fault");
    r.Conn->NoKeepAlive();
    w.Write("ok");
  });
  int32_t a = client->Submit("GET", "/close");
  int32_t b = client->Submit("GET", "/throw");
  int32_t c = client->Submit("GET", "/ok");
  ASSERT_TRUE(client->RunUntilClosed({a, b, c}));
  EXPECT_EQ(client->answers[a].code, NGHTTP2_CANCEL);
  EXPECT_EQ(client->answers[a].status, 0);
  EXPECT_EQ(client->answers[b].code, NGHTTP2_INTERNAL_ERROR);
  EXPECT_EQ(client->answers[c].body, "ok");
  int32_t d = client->Submit("GET", "/ok");
  ASSERT_TRUE(client->RunUntilClosed({d}));
  EXPECT_EQ(client->answers[d].body, "ok");
  EXPECT_FALSE(client->goaway);
}

// IsClosed tells a waiting handler that its stream was reset, or that the whole connection is gone;
// ServeHTTP2 returns only after such handlers have returned.
TEST_F(Http2Test, IsClosedSeesStreamResetAndConnectionLoss) {
  std::atomic<int> sawClosed{0};
  common::rt::Chan<char> entered{2};
  Start([&](http::ResponseWriter& w, http::Request& r) {
    entered.Send(1);
    for (int i = 0; i < 3000 && !r.Conn->IsClosed(); ++i) std::this_thread::sleep_for(10ms);
    if (r.Conn->IsClosed()) ++sawClosed;
    EXPECT_TRUE(w.Finished());
    std::string err;
    char buf[4];
    if (r.Method == "POST") {
      EXPECT_LT(r.Body->Read(buf, sizeof buf, err), 0);  // the body never ended
    }
    EXPECT_EQ(w.Write("gone"), 0u);
  });
  int32_t a = client->Submit("POST", "/wait-reset", std::nullopt, {{"content-length", "1000000"}}, "dev.example", true);
  int32_t b = client->Submit("GET", "/wait-conn");
  // Let the requests reach their handlers, then reset a and drop the connection.
  ASSERT_TRUE(client->RunUntil([&] { return entered.Len() == 2; }));
  client->Reset(a);
  ASSERT_TRUE(client->RunUntil([&] { return sawClosed.load() == 1; }));
  (void)b;
  Stop();  // closes the client end and waits for ServeHTTP2, which waits for the handler of b
  EXPECT_EQ(sawClosed.load(), 2);
  EXPECT_EQ(ServerError(), "");
}

// A body that sends nothing for the idle time-out ends its stream (RST_STREAM CANCEL), also without a
// read time-out: a small one (or one of unknown length) before its handler ever ran, a larger one by
// failing the handler's read. The connection serves on.
TEST_F(Http2Test, StalledBodyEndsItsStreamAfterTheIdleTimeOut) {
  Settings s;
  s.idleTimeout = 300ms;
  s.readTimeout = 0s;
  common::rt::Chan<std::string> readErr{2};
  common::rt::Chan<char> release{1};
  std::atomic<int> posts{0};
  Start(
      [&](http::ResponseWriter& w, http::Request& r) {
        if (r.Method == "POST") {
          ++posts;
          std::string err;
          ReadAll(r, 100, &err);
          readErr.TrySend(err);
          return;
        }
        if (r.Path == "/held") (void)release.RecvFor(30s);
        w.Write("ok");
      },
      s);
  // A stream whose handler runs until the end keeps the connection from idling out meanwhile, however
  // long this thread is kept from running.
  int32_t held = client->Submit("GET", "/held");
  int32_t small = client->Submit("POST", "/stalled", std::nullopt, {{"content-length", "100"}}, "dev.example", true);
  int32_t unsized = client->Submit("POST", "/stalled", std::nullopt, {}, "dev.example", true);
  int32_t large = client->Submit("POST", "/stalled", std::nullopt, {{"content-length", "100000"}}, "dev.example", true);
  ASSERT_TRUE(client->RunUntilClosed({small, unsized, large}));
  for (int32_t id : {small, unsized, large}) EXPECT_EQ(client->answers[id].code, NGHTTP2_CANCEL) << id;
  EXPECT_EQ(readErr.RecvFor(5s).value_or(""), "i/o timeout");
  EXPECT_EQ(posts.load(), 1);
  int32_t b = client->Submit("GET", "/after");
  ASSERT_TRUE(client->RunUntilClosed({b}));
  EXPECT_EQ(client->answers[b].body, "ok");
  ASSERT_TRUE(release.SendFor(1, 5s));
  ASSERT_TRUE(client->RunUntilClosed({held}));
  EXPECT_EQ(client->answers[held].body, "ok");
}

// Leave to send a body (an interim 100) goes to a request that asks for it (Expect: 100-continue) and waits
// for it: at once for a body received before the handler runs, when the handler first reads a larger one;
// never once the final answer has begun (the client then sends its body unasked).
TEST_F(Http2Test, AnInterimContinueInvitesTheBody) {
  Start([&](http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/late") {
      w.WriteHeader(200);
      w.Flush();
    }
    w.Write(std::to_string(ReadAll(r, 4096).size()));
  });
  const struct {
    std::string path;
    size_t size;
    bool invited;
  } cases[] = {{"/small", 10, true}, {"/large", 100000, true}, {"/late", 100000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const int32_t id = client->Submit("POST", c.path, std::nullopt,
                                      {{"content-length", std::to_string(c.size)}, {"expect", "100-continue"}},
                                      "dev.example", true);
    // The client waits for leave, or (once the answer has begun) gives up waiting.
    ASSERT_TRUE(client->RunUntil([&] { return !client->answers[id].interim.empty() || client->answers[id].status != 0; }));
    EXPECT_EQ(client->answers[id].interim, c.invited ? std::vector<int>{100} : std::vector<int>{});
    client->SendHeldBody(id, std::string(c.size, 'b'));
    ASSERT_TRUE(client->RunUntilClosed({id}));
    EXPECT_EQ(client->answers[id].status, 200);
    EXPECT_EQ(client->answers[id].body, std::to_string(c.size));
    EXPECT_EQ(client->answers[id].interim.size(), c.invited ? 1u : 0u);
  }
}

// A body of up to 64 KiB is received before the stream's handler runs, which then reads it whole; the
// stream holds no unit of the handler budget meanwhile.
TEST_F(Http2Test, SmallBodiesArriveBeforeTheHandlerRuns) {
  std::atomic<int> ran{0};
  Start([&](http::ResponseWriter& w, http::Request& r) {
    ++ran;
    std::string err;
    w.Write(std::to_string(ReadAll(r, 4096, &err).size()));
  });
  const std::string body(kReadAheadMax, 'b');
  int32_t held = client->Submit("POST", "/held", std::nullopt, {{"content-length", "10"}}, "dev.example", true);
  int32_t whole = client->Submit("POST", "/whole", body, {{"content-length", std::to_string(body.size())}});
  ASSERT_TRUE(client->RunUntilClosed({whole}));
  EXPECT_EQ(client->answers[whole].body, std::to_string(body.size()));
  EXPECT_EQ(ran.load(), 1);  // the held stream's handler has not run
  EXPECT_EQ(ziv::server::poll::Budget::Get().Running(), 0);
  client->Reset(held);
  ASSERT_TRUE(client->RunUntilClosed({held}));
  EXPECT_EQ(ran.load(), 1);
}

// Body bytes that wait for their handler count against the client address's share of memory: a stream
// whose unread body would pass it is reset (ENHANCE_YOUR_CALM), and its handler, if it ran at all,
// fails to read; the others are read on, and reading gives the share back.
TEST_F(Http2Test, UnreadBodiesPastTheAddressShareResetTheirStream) {
  auto& budget = ziv::server::poll::Budget::Get();
  const int64_t saved = budget.MemoryLimit();
  budget.SetMemoryLimit(8 * 128 * 1024);  // a share of 128 KiB: two streams' windows, not three
  Settings s;
  s.client = budget.ClientOf("10.7.0.1");
  common::rt::Chan<int> gate{0};
  std::mutex mu;
  std::map<std::string, std::string> errs;
  Start(
      [&](http::ResponseWriter& w, http::Request& r) {
        (void)gate.RecvFor(10s);  // reads nothing until let go
        std::string err;
        size_t n = ReadAll(r, 4096, &err).size();
        std::lock_guard<std::mutex> lk(mu);
        errs[r.Path] = err;
        w.Write(std::to_string(n));
      },
      s);
  const std::string body(1000000, 'i');
  const std::vector<std::string> paths = {"/a", "/b", "/c"};
  std::vector<int32_t> ids;
  for (auto& p : paths) ids.push_back(client->Submit("POST", p, body, {{"content-length", std::to_string(body.size())}}));
  auto reset = [&](size_t i) {
    return client->answers[ids[i]].closed && client->answers[ids[i]].code == NGHTTP2_ENHANCE_YOUR_CALM;
  };
  auto resets = [&] { return reset(0) + reset(1) + reset(2); };
  ASSERT_TRUE(client->RunUntil([&] { return resets() == 1; }));
  EXPECT_LE(s.client->Held(), 128 * 1024);
  // (The reset stream's handler may never have run: a stream reset before its turn runs none.)
  gate.Close();
  ASSERT_TRUE(client->RunUntilClosed(ids));
  EXPECT_EQ(resets(), 1);
  {
    std::lock_guard<std::mutex> lk(mu);
    for (size_t i = 0; i < ids.size(); ++i) {
      if (reset(i)) {
        EXPECT_TRUE(!errs.count(paths[i]) || errs[paths[i]] == "http2: request body beyond the memory share")
            << errs[paths[i]];
      } else {
        EXPECT_EQ(client->answers[ids[i]].body, std::to_string(body.size())) << paths[i];
        EXPECT_EQ(errs[paths[i]], "") << paths[i];
      }
    }
  }
  EXPECT_TRUE(common::rt::Eventually([&] { return s.client->Held() == 0; }));
  budget.SetMemoryLimit(saved);
}

// A header list past kMaxHeaderList resets its stream; a connection whose streams keep doing it is
// sent away (GOAWAY ENHANCE_YOUR_CALM). Header lists within it are served.
TEST_F(Http2Test, HeaderListsPastTheLimitAreRefused) {
  Start([&](http::ResponseWriter& w, http::Request& r) { w.Write("ok " + std::to_string(r.Header.Get("X-Big").size())); });
  const std::string fits(kMaxHeaderList - 1024, 'f');
  int32_t ok = client->Submit("GET", "/fits", std::nullopt, {{"x-big", fits}});
  ASSERT_TRUE(client->RunUntilClosed({ok}));
  EXPECT_EQ(client->answers[ok].body, "ok " + std::to_string(fits.size()));
  // One field repeated: a small block (the compression table refers to it) decoding to a large list.
  const std::vector<std::pair<std::string, std::string>> big(kMaxHeaderList / 2000 + 1, {"x-rep", std::string(2000, 'r')});
  std::vector<int32_t> refused;
  for (uint32_t i = 0; i + 1 < kRefusedHeadsBeforeGoaway; ++i) refused.push_back(client->Submit("GET", "/big", std::nullopt, big));
  ASSERT_TRUE(client->RunUntilClosed(refused));
  for (int32_t id : refused) EXPECT_EQ(client->answers[id].code, NGHTTP2_INTERNAL_ERROR) << id;
  EXPECT_FALSE(client->goaway);
  int32_t still = client->Submit("GET", "/still");
  ASSERT_TRUE(client->RunUntilClosed({still}));
  EXPECT_EQ(client->answers[still].body, "ok 0");
  int32_t last = client->Submit("GET", "/big", std::nullopt, big);
  ASSERT_TRUE(client->RunUntil([&] { return client->goaway; }));
  (void)last;
}

// Rapid reset: streams opened and reset at once, far beyond the concurrency limit, run few handlers
// and end with the client told to go away.
TEST_F(Http2Test, RapidResetIsToldToGoAway) {
  std::atomic<int> ran{0};
  Start([&](http::ResponseWriter& w, http::Request&) {
    ++ran;
    w.Write("x");
  });
  for (int round = 0; round < 20 && !client->goaway; ++round) {
    std::vector<int32_t> ids;
    for (int i = 0; i < 50; ++i) ids.push_back(client->Submit("GET", "/r"));
    client->RunUntil([&] { return true; });  // the requests go out, then their resets
    for (auto id : ids) client->Reset(id);
    client->RunUntil([&] { return true; });
  }
  client->RunUntil([&] { return client->goaway; });
  EXPECT_TRUE(client->goaway);
  EXPECT_LE(ran.load(), 1000);

}

// A connection without streams ends after the idle time-out with a GOAWAY.
TEST_F(Http2Test, IdleConnectionEndsWithGoaway) {
  Settings s;
  s.idleTimeout = 100ms;
  Start([](http::ResponseWriter& w, http::Request&) { w.Write("x"); }, s);
  int32_t a = client->Submit("GET", "/");
  ASSERT_TRUE(client->RunUntilClosed({a}));
  client->RunUntil([&] { return client->goaway && client->eof; });
  EXPECT_TRUE(client->goaway);
  EXPECT_TRUE(client->eof);
  Done().Recv();  // ServeHTTP2 returned on its own
  EXPECT_EQ(ServerError(), "");
}

// A peer that does not speak HTTP/2 gets a GOAWAY and the call returns an error.
TEST_F(Http2Test, GarbageEndsTheConnectionWithAnError) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fds[1], junk.data(), junk.size(), MSG_NOSIGNAL), (ssize_t)junk.size());
  conn::PlainTransport t(fds[0], "peer");
  bool called = false;
  auto err = ServeHTTP2(t, [&](http::ResponseWriter&, http::Request&) { called = true; });
  EXPECT_TRUE(err);
  EXPECT_FALSE(called);
  ::close(fds[0]);
  ::close(fds[1]);
}

// ---- sharing the loop ----

// The bounds of CPU time below are a native build's; the aarch64 build's tests run under an emulator,
// which spends a few times more on the same work. (They count the CPU time of the threads that hold the
// loops, not the time that passed: a busy machine does not stretch them.)
constexpr int kCpuScale =
#if defined(__aarch64__)
    4;
#else
    1;
#endif

template <class T>
void RaiseTo(std::atomic<T>& a, T v) {
  T seen = a.load();
  while (seen < v && !a.compare_exchange_weak(seen, v)) {
  }
}

// Posts a task to every loop of the pool every 2 ms (from outside the pool, tasks go to the loops in
// turn) and records, for each, how much its loop's thread wrote while it waited and how much CPU time
// that thread spent meanwhile: the time the task waited for the loop's other work, whatever else ran on
// the machine. The threads' marks are taken once the tasks are posted: a task counts only what its loop
// did after that (one that ran before is not measured).
class Probe {
 public:
  Probe() : thread_([this] { Run(); }) {}
  ~Probe() { Stop(); }
  void Stop() {
    stop_ = true;
    if (!thread_.joinable()) return;
    thread_.join();
    EXPECT_TRUE(common::rt::Eventually([&] { return ran_.load() == posted_; }));  // they refer to this
  }
  int Measured() const { return measured_.load(); }
  uint64_t MostWritten() const { return most_.load(); }
  std::chrono::nanoseconds LongestHeld() const { return std::chrono::nanoseconds(held_.load()); }

 private:
  struct Round {
    Tally::Marks marks;
    std::atomic<bool> marked{false};
  };
  void Run() {
    auto& pool = poll::Pool::Get();
    while (!stop_) {
      auto round = std::make_shared<Round>();
      for (int i = 0; i < pool.Target(); ++i) {
        ++posted_;
        pool.Post(poll::FuncTask([this, round] {
          std::optional<Tally::Mark> m;
          if (round->marked.load()) m = Tally::Get().MineSince(round->marks);
          if (m) {
            RaiseTo<uint64_t>(most_, m->bytes);
            RaiseTo<int64_t>(held_, m->cpuNs);
            ++measured_;
          } else {
            Tally::Get().Add(0);  // a loop thread that had not written yet is known from now on
          }
          ++ran_;
        }));
      }
      round->marks = Tally::Get().Now();
      round->marked = true;
      std::this_thread::sleep_for(2ms);
    }
  }

  std::atomic<bool> stop_{false};
  int posted_ = 0;
  std::atomic<int> ran_{0}, measured_{0};
  std::atomic<uint64_t> most_{0};
  std::atomic<int64_t> held_{0};
  std::thread thread_;  // last: it starts with the fields above ready
};

// Downloads whose client takes everything at once (windows of 2^31-1) of a sparse file of 2 GiB, one
// after another on one connection, read on a thread of the test; beside them small pages on other
// connections, twice as many as the pool has loops: each connection goes to the loop with the fewest, so
// some share the download's.
class LoopShare : public Http2Test {
 protected:
  static constexpr int64_t kFile = int64_t{2} << 30;
  static constexpr int32_t kMaxWindow = 0x7fffffff;
  // In memory where there is a file system there: a disk's file system fills its cache with the zeros
  // of the holes, gigabytes of it, as the download reads them.
  static std::filesystem::path FileDir() {
    std::error_code ec;
    return std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
  }

  void StartDownload(int socketBytes) {
    file_.Resize(kFile);
    handler_ = [this](http::ResponseWriter& w, http::Request& r) {
      if (r.Path == "/big") SendFile(w, file_, 0, kFile);
      else w.Write("small");
    };
    socketBuffer = socketBytes;
    Start(handler_);
    for (int i = 0; i < 2 * poll::Pool::Get().Target(); ++i) {
      others_.push_back(std::make_unique<Served>(handler_, Settings{}));
      clients_.push_back(std::make_unique<Client>(others_.back()->ClientEnd()));
    }
    AskOthers();  // every connection is in its loop
    client->keepBodies = false;
    client->StreamWindow(kMaxWindow);
    client->OpenWindow(0, kMaxWindow - 65535);
    // The first download fills the socket before its client reads (as it would over a link with some
    // delay), so that the server goes on with it as its loop's connection.
    int32_t id = client->Submit("GET", "/big");
    client->RunUntil([] { return true; });
    EXPECT_TRUE(common::rt::Eventually([&] { return Full() > 0; }));
    reader_ = std::thread([this, id]() mutable {
      int64_t before = 0;
      for (bool first = true; !stop_.load(); first = false) {
        if (!first) id = client->Submit("GET", "/big");
        const bool ran = client->RunUntil([&] {
          got_ = before + static_cast<int64_t>(client->answers[id].received);
          return stop_.load() || client->answers[id].closed;
        }, 300s);
        if (stop_.load()) break;
        EXPECT_TRUE(ran);
        EXPECT_EQ(client->answers[id].received, uint64_t{kFile});
        if (!ran) break;
        before = got_.load();
      }
    });
    EXPECT_TRUE(common::rt::Eventually([&] { return got_.load() >= (64 << 20); }, 60s)) << got_.load();
  }
  // Asks each other connection for the small page in turn, each within limit. Notes the most CPU time that
  // the thread which wrote an answer spent from the question to it (on a loop of its own, little; on the
  // download's loop, what the download's turns took meanwhile; marked once the question is out, so that
  // only what came after it counts).
  void AskOthers(std::chrono::nanoseconds limit = 30s) {
    for (size_t i = 0; i < clients_.size(); ++i) {
      Client& c = *clients_[i];
      int32_t id = c.Submit("GET", "/small");
      c.RunUntil([] { return true; });  // sends it
      const Tally::Marks marks = Tally::Get().Now();
      EXPECT_TRUE(c.RunUntilClosed({id}, limit)) << "connection " << i;
      EXPECT_EQ(c.answers[id].body, "small") << "connection " << i;
      const auto [writer, mark] = others_[i]->transport->LastWrite();
      if (auto then = marks.find(writer); then != marks.end())
        busiest = std::max(busiest, std::chrono::nanoseconds(mark.cpuNs - then->second.cpuNs));  // < 0: before
    }
  }
  void TearDown() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    for (auto& c : clients_) c->CloseSocket();
    others_.clear();  // each waits for its ServeHTTP2
    clients_.clear();
    Http2Test::TearDown();
  }

  std::atomic<int64_t> got_{0};  // of the downloads, so far
  std::chrono::nanoseconds busiest{0};  // of AskOthers

 private:
  TempFile file_{{}, FileDir()};
  Handler handler_;
  std::vector<std::unique_ptr<Served>> others_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The download's connection writes about 1 MiB a turn of its loop, then lets the loop's other work run
// (as an HTTP/1.1 answer does), with socket buffers as large as a fast link's: a task posted to its loop
// waits for a turn of the download, not for the download, and the small pages of every loop are
// answered at once.
class LoopShareBuffers : public LoopShare, public ::testing::WithParamInterface<int> {};

TEST_P(LoopShareBuffers, AFastDownloadLeavesItsLoopToTheOthersEveryTurn) {
  StartDownload(GetParam() << 20);
  Probe probe;
  busiest = {};
  // The pages are asked for as long as the probe runs, a few rounds at least.
  for (int round = 0; round < 3 || probe.Measured() < 50 * poll::Pool::Get().Target(); ++round) AskOthers();
  probe.Stop();
  EXPECT_LE(probe.MostWritten(), uint64_t{4} << 20);  // a turn or two of it
  EXPECT_LE(probe.LongestHeld(), kCpuScale * 50ms);
  EXPECT_LE(busiest, kCpuScale * 50ms);
}

INSTANTIATE_TEST_SUITE_P(SocketBuffers, LoopShareBuffers, ::testing::Values(4, 8),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "MiB"; });

// A read of the file that waits for the disk (here until the test lets it go, without telling the pool,
// as a disk would) does not hold its loop: the loop passes to another thread, as it does for a handler
// that blocks, and the small pages of the download's loop are answered while the read still waits.
TEST_F(LoopShare, ASlowFileReadLeavesItsLoopToTheOthers) {
  static std::atomic<int> read{0};  // 1: the next read waits; 2: it waits; 0: let go
  StartDownload(0);
  seams::fileRead = [] {
    int next = 1;
    if (!read.compare_exchange_strong(next, 2)) return;
    while (read.load() == 2) std::this_thread::sleep_for(1ms);
  };
  struct LetGo {
    ~LetGo() {
      read = 0;
      seams::fileRead = nullptr;
    }
  } letGo;
  read = 1;
  EXPECT_TRUE(common::rt::Eventually([] { return read.load() == 2; }));
  const int64_t before = got_.load();
  AskOthers(10s);  // generous: a loaded machine, an emulator
  EXPECT_EQ(read.load(), 2);  // the read waited all along
  read = 0;
  // The download goes on.
  EXPECT_TRUE(common::rt::Eventually([&] { return got_.load() > before + (1 << 20); }));
}

}  // namespace
}  // namespace ziv::server::http2
