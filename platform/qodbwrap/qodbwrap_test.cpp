// The client library against a scripted in-process database service on an abstract socket.
#include "qodbwrap.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db_access.h"
#include "db_fwd.h"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// A frame is a four-byte length, least significant byte first, followed by the body; the length
// does not count itself. A 300-byte body (0x12C) is preceded by 2C 01 00 00.
std::string FrameOf(const std::string& body) {
  std::string f(4, '\0');
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(n >> (8 * i));
  return f + body;
}

// What the hub does with one request: answer with these raw bytes (nullopt: stay silent), and
// possibly close the connection afterwards.
struct Reply {
  std::optional<std::string> bytes;
  bool close = false;
};
// Copies the request's sequence number so the client can match the answer, and fills in code 0
// unless extra brings its own. A hello carries no seq, so its answer has none either.
Reply Answer(const json::object& req, json::object extra) {
  json::object a;
  if (auto s = req.if_contains("seq")) a["seq"] = *s;
  if (!extra.contains("code")) a["code"] = 0;
  for (auto& kv : extra) a[kv.key()] = kv.value();
  return {FrameOf(json::serialize(a)), false};
}

// A database service on a unique abstract name (QODB_HUB points the library at it). It answers
// every request through the handler and records what it received.
class Hub {
 public:
  // The role stays empty until the connection's hello arrives, and the input buffer keeps received
  // bytes that do not yet make a whole frame.
  struct Conn {
    int fd;
    int id;
    std::string role;
    std::string in;
  };
  using Handler = std::function<Reply(Conn&, const json::object&)>;

  // The environment variable is set and the socket is listening before the thread starts, so a
  // client can connect as soon as the constructor returns. Building a second hub redirects new
  // connections to it while the first still serves its old ones.
  explicit Hub(Handler h = nullptr) : handler_(std::move(h)) {
    static std::atomic<int> n{0};
    // The process id separates tests running in parallel, and the counter separates successive
    // hubs in one process.
    name_ = "qodbwrap_test_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
    ::setenv("QODB_HUB", name_.c_str(), 1);
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The first byte of sun_path stays zero, which on Linux marks an abstract address that leaves
    // no file behind.
    std::memcpy(sa.sun_path + 1, name_.data(), name_.size());
    // The length must end exactly at the name: abstract names are not NUL-terminated, so further
    // zero bytes would become part of the name.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), len), 0);
    ::listen(lfd_, 16);
    // The hub's thread sleeps in poll without a timeout; a byte in this pipe is how other threads
    // wake it.
    EXPECT_EQ(::pipe(wake_), 0);
    th_ = std::thread([this] { Loop(); });
  }
  ~Hub() {
    // The byte 'q' makes the loop return. Descriptors are closed only after the join, so the
    // thread cannot poll one that is already gone.
    char c = 'q';
    (void)!::write(wake_[1], &c, 1);
    th_.join();
    for (auto& c : conns_) ::close(c.fd);
    ::close(lfd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  // Every request received, as (connection id, role, request).
  struct Got {
    int conn;
    std::string role;
    json::object req;
  };
  // Returns a copy made under the lock, because the hub's thread may append while the test is
  // still looking through the list.
  std::vector<Got> Received() {
    std::lock_guard<std::mutex> lk(mu_);
    return got_;
  }
  std::vector<json::object> Ops(const std::string& op) {
    std::vector<json::object> r;
    for (auto& g : Received())
      if (g.req.at("op").as_string() == op) r.push_back(g.req);
    return r;
  }
  // Runs fn on the hub's thread with the connections (to push or close).
  void Do(std::function<void(std::vector<Conn>&)> fn) {
    // The wait releases the mutex so the hub's thread can take it, and ends when the queue has
    // been run and cleared. That is why fn may capture the caller's locals by reference. It runs
    // with the mutex held, so it must not call Received or Ops, and Do must not be called from the
    // hub's own thread.
    std::unique_lock<std::mutex> lk(mu_);
    todo_.push_back(std::move(fn));
    char c = 'x';
    (void)!::write(wake_[1], &c, 1);
    cv_.wait(lk, [&] { return todo_.empty(); });
  }
  // Goes to every connection that said hello with this role; if there is none yet, the message
  // reaches nobody.
  void Push(const std::string& role, const json::object& msg) {
    std::string f = FrameOf(json::serialize(msg));
    Do([&](std::vector<Conn>& cs) {
      for (auto& c : cs)
        if (c.role == role) (void)!::send(c.fd, f.data(), f.size(), MSG_NOSIGNAL);
    });
  }
  void Drop(const std::string& role) {
    // Shuts down without closing: the entry keeps its descriptor, and the loop then reads the end
    // of the stream and does the close and removal itself.
    Do([&](std::vector<Conn>& cs) {
      for (auto& c : cs)
        if (c.role == role) ::shutdown(c.fd, SHUT_RDWR);
    });
  }
  // Waits until a request with the op has arrived (n of them).
  bool WaitOp(const std::string& op, size_t n = 1) {
    // Up to 400 looks 10 ms apart, so it gives up after about four seconds.
    for (int i = 0; i < 400; ++i) {
      if (Ops(op).size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  void Loop() {
    for (;;) {
      // Rebuilt each round with the pipe at 0, the listener at 1 and conns_[i] at i + 2. Functions
      // passed to Do must not add, remove or reorder connections, or this pairing breaks for the
      // rest of the round.
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {lfd_, POLLIN, 0}};
      for (auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), -1);
      if (fds[0].revents) {
        char buf[16];
        ssize_t n = ::read(wake_[0], buf, sizeof buf);
        std::unique_lock<std::mutex> lk(mu_);
        // Queued functions run before the check for 'q', and the waiters are woken only after the
        // queue is cleared, since an empty queue is their condition.
        for (auto& fn : todo_) fn(conns_);
        todo_.clear();
        cv_.notify_all();
        if (n > 0 && std::memchr(buf, 'q', static_cast<size_t>(n))) return;
      }
      // The new connection goes behind those already polled, so the indexes below still fit; it is
      // first polled in the next round. Ids count up from 1.
      if (fds[1].revents) conns_.push_back({::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC), nextId_++, "", ""});
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        Conn& c = conns_[i - 2];
        char buf[4096];
        // MSG_DONTWAIT keeps the single thread from blocking here should poll have reported a
        // descriptor with nothing to read.
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
          ::close(c.fd);
          // Only marks the entry. Erasing it now would shift the connections behind it away from
          // their poll entries, so that waits until the round is over.
          c.fd = -1;
          continue;
        }
        c.in.append(buf, static_cast<size_t>(n));
        // One read may bring several frames or part of one. With a 10-byte body nothing is taken
        // until 14 bytes are there, and the remainder waits for the next read.
        while (c.in.size() >= 4) {
          uint32_t len = 0;
          std::memcpy(&len, c.in.data(), 4);
          if (c.in.size() < 4 + len) break;
          json::object req = json::parse(c.in.substr(4, len)).as_object();
          c.in.erase(0, 4 + len);
          // Set before the request is recorded, so the hello itself is listed under its role.
          if (req.at("op").as_string() == "hello") c.role = req.at("role").as_string().c_str();
          {
            // Recorded before the answer is sent, so once a client call has its answer, the test
            // is sure to find the request in Received.
            std::lock_guard<std::mutex> lk(mu_);
            got_.push_back({c.id, c.role, req});
          }
          Reply r = Default(c, req);
          if (r.bytes) (void)!::send(c.fd, r.bytes->data(), r.bytes->size(), MSG_NOSIGNAL);
          if (r.close) ::shutdown(c.fd, SHUT_RDWR);
        }
      }
      std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
    }
  }
  // A handler given to the constructor decides every answer, the hello included. Without one, a
  // hello gets the connection id, a pong gets silence and anything else gets code 0.
  Reply Default(Conn& c, const json::object& req) {
    if (handler_) return handler_(c, req);
    const auto& op = req.at("op").as_string();
    if (op == "hello") return Answer(req, {{"conn", c.id}});
    if (op == "pong") return {std::nullopt, false};
    return Answer(req, {});
  }

  // Runs on the hub's thread, so whatever it shares with the test body must be safe to use from
  // two threads.
  Handler handler_;
  std::string name_;
  int lfd_ = -1;
  int wake_[2] = {-1, -1};
  int nextId_ = 1;
  // Used by the hub's thread alone until the destructor has joined it, hence no lock of its own.
  std::vector<Conn> conns_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void(std::vector<Conn>&)>> todo_;
  std::vector<Got> got_;
  std::thread th_;
};

// The normal answers of a service holding the given rows of "vrf" and the first-login byte.
Hub::Handler Service(json::array vrfs, int firstLogin) {
  // Captures by value, because the handler outlives the arguments it was made from.
  return [vrfs, firstLogin](Hub::Conn& c, const json::object& req) -> Reply {
    const auto& op = req.at("op").as_string();
    if (op == "hello") return Answer(req, {{"conn", c.id}});
    if (op == "read" && req.at("table").as_string() == "aaa_navigator_firstlogin")
      return Answer(req, {{"row", {{"first_login", firstLogin}}}});
    if (op == "read") return Answer(req, {{"code", DB_ERR_NO_RECORD}});
    // Every row is sent whatever filter the request carries; the hub does no matching of its own.
    if (op == "iter") return Answer(req, {{"rows", vrfs}});
    // A fixed id, which the pushed changes in the subscription test must repeat to be delivered.
    if (op == "sub") return Answer(req, {{"sub", 41}});
    if (op == "pong") return {std::nullopt, false};
    return Answer(req, {});
  };
}

// These values appear in the pool request as min 1, max 30, ival 0 and async false.
const db_conn_pool_para_t kPool{1, 30, 0, false};

// Makes sure the process's pool exists (its connections are replaced whenever the service changes).
void EnsurePool() { db_create_connection_pool("shm:unix_qodbhub", "yvd", 0, &kPool, nullptr); }

// Returns the first code that is not 0 and sets v only when the read succeeded. Once created, the
// object is released whether or not the read worked.
int ReadFirstLogin(uint8_t& v) {
  db_obj_t* o = nullptr;
  if (int rc = db_create_aaa_navigator_firstlogin_data_obj(3, 0, &o, nullptr)) return rc;
  unsigned char keydesc[16] = {0x04, 0x00, 0x01, 0x00};
  uint32_t key = 20200618;
  int rc = db_read_obj(o, keydesc, &key);
  if (rc == 0) rc = db_get_aaa_navigator_firstlogin_data_first_login(o, &v);
  db_release_aaa_navigator_firstlogin_data_object(o);
  return rc;
}

// Runs first in a process of its own (ctest runs each test alone): the pool does not exist yet.
TEST(QodbPool, CreationRegistersThePoolAndRequestsCarryTheCallersBytes) {
  uint8_t v = 9;
  EXPECT_EQ(ReadFirstLogin(v), DB_ERR_UNREACHABLE);  // no pool yet: nothing to call on
  Hub hub(Service(json::array{{{"vrf_id", 3}, {"vrf_name", "red"}}, {{"vrf_id", 4}, {"vrf_name", "blue"}}}, 1));
  ASSERT_EQ(db_create_connection_pool("shm:unix_qodbhub", "yvd", 0, &kPool, nullptr), 0);
  // The hello must come first and the pool request second. Comparing serialized text pins the
  // order of the members as well as their values.
  auto got = hub.Received();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(json::serialize(got[0].req),
            R"({"op":"hello","role":"pool","locator":"shm:unix_qodbhub","user":"yvd"})");
  EXPECT_EQ(json::serialize(got[1].req), R"({"op":"pool","seq":1,"type":0,"min":1,"max":30,"ival":0,"async":false})");
  EXPECT_EQ(db_create_connection_pool("shm:other", "x", 0, &kPool, nullptr), 0);  // once per process
  // Still a single hello, so the second creation opened no connection although it named another
  // locator.
  EXPECT_EQ(hub.Ops("hello").size(), 1u);

  ASSERT_EQ(ReadFirstLogin(v), 0);
  EXPECT_EQ(v, 1);
  auto read = hub.Ops("read").at(0);
  EXPECT_EQ(read.at("table"), "aaa_navigator_firstlogin");
  EXPECT_EQ(read.at("mode"), 3);
  // All 16 descriptor bytes travel as 32 hex digits, trailing zeros included.
  EXPECT_EQ(read.at("keydesc"), "04000100000000000000000000000000");
  // The key goes out as it lies in memory: 20200618 is 0x01343CAA, which little-endian gives aa 3c
  // 34 01.
  EXPECT_EQ(read.at("key"), "aa3c3401");
  EXPECT_EQ(hub.Ops("hello").size(), 1u);  // the idle connection was reused

  // An iteration hands out every match, then 110012.
  db_obj_t* o = nullptr;
  ASSERT_EQ(db_create_vrf_obj(5, 0, &o, nullptr), 0);
  uint32_t desc = 0x01090024;
  unsigned char filter[36] = {0};
  std::memcpy(filter + 4, "red", 3);
  db_iter_t* it = nullptr;
  ASSERT_EQ(db_create_root_iter(o, &desc, filter, &it), 0);
  auto iter = hub.Ops("iter").at(0);
  EXPECT_EQ(iter.at("desc"), 0x01090024);
  // The 36 filter bytes make 72 digits: 8 zeros for the first four bytes, 6 for "red" and 58 zeros
  // for the rest.
  EXPECT_EQ(iter.at("filter").as_string(), "00000000726564" + std::string(58, '0'));
  uint32_t id = 0;
  EXPECT_EQ(db_get_vrf_vrf_id(o, &id), DB_ERR_NO_RECORD);  // no row before the first step
  ASSERT_EQ(db_root_iterator_next(it), 0);
  ASSERT_EQ(db_get_vrf_vrf_id(o, &id), 0);
  EXPECT_EQ(id, 3u);
  // The second step reaches "blue" despite the filter on "red", since this service returns both
  // rows.
  ASSERT_EQ(db_root_iterator_next(it), 0);
  const char* name = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(db_get_vrf_vrf_name(o, &name, &len), 0);
  // The name comes as pointer and length, so the string is built from both and does not count on a
  // terminator.
  EXPECT_EQ(std::string(name, len), "blue");
  EXPECT_EQ(db_root_iterator_next(it), DB_ERR_NO_RECORD);
  uint8_t wrongTable = 0;
  // The object holds a vrf row, so a getter of another table is refused.
  EXPECT_EQ(db_get_aaa_navigator_firstlogin_data_first_login(o, &wrongTable), DB_ERR_REFUSED);
  db_release_vrf_object(o);
}

// Each case changes only the answer to "read". A bad value in a well-formed row, such as 256 for a
// byte, fails the getter but keeps the connection. A broken frame, a wrong sequence number or a
// missing row costs the connection too. The oversize case announces 0x00100001 (1048577) bytes and
// sends no body, so it has to be refused on the length alone.
TEST(QodbPool, AnswerCodesAndMalformedFields) {
  struct Case {
    const char* name;
    Hub::Handler read;  // the answer to "read"
    int rc;
    // Compared only in cases whose code is 0.
    uint8_t value;
    bool replaced = false;  // the connection is given up and replaced at the next call
  } cases[] = {
      {"no such row", [](Hub::Conn&, const json::object& r) { return Answer(r, {{"code", 110012}}); }, 110012, 0},
      {"byte 0", [](Hub::Conn&, const json::object& r) { return Answer(r, {{"row", {{"first_login", 0}}}}); }, 0, 0},
      {"byte 255", [](Hub::Conn&, const json::object& r) { return Answer(r, {{"row", {{"first_login", 255}}}}); }, 0, 255},
      {"byte out of range", [](Hub::Conn&, const json::object& r) { return Answer(r, {{"row", {{"first_login", 256}}}}); }, 180002, 0},
      {"field of another kind", [](Hub::Conn&, const json::object& r) { return Answer(r, {{"row", {{"first_login", "1"}}}}); }, 180002, 0},
      {"no row member", [](Hub::Conn&, const json::object& r) { return Answer(r, {}); }, 180002, 0, true},
      {"another sequence number", [](Hub::Conn&, const json::object&) { return Reply{FrameOf(R"({"seq":999,"code":0})"), false}; }, 180002, 0, true},
      {"zero-length frame", [](Hub::Conn&, const json::object&) { return Reply{std::string(4, '\0'), false}; }, 180002, 0, true},
      {"oversize frame", [](Hub::Conn&, const json::object&) { return Reply{std::string("\x01\x00\x10\x00", 4), false}; }, 180002, 0, true},
      {"not an object", [](Hub::Conn&, const json::object&) { return Reply{FrameOf("[1,2]"), false}; }, 180002, 0, true},
      {"not JSON", [](Hub::Conn&, const json::object&) { return Reply{FrameOf("{\"seq\":"), false}; }, 180002, 0, true},
      {"closed", [](Hub::Conn&, const json::object&) { return Reply{std::nullopt, true}; }, 180001, 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = c.read;
    Hub hub([read](Hub::Conn& conn, const json::object& req) {
      const auto& op = req.at("op").as_string();
      if (op == "hello") return Answer(req, {{"conn", conn.id}});
      if (op == "read") return read(conn, req);
      return Answer(req, {});
    });
    // The pool outlives each case's hub, so from the second case on this creates nothing and the
    // read has to find its way to the new hub.
    EnsurePool();
    // 77 is none of the expected values, so a getter that reported success without writing would
    // show.
    uint8_t v = 77;
    EXPECT_EQ(ReadFirstLogin(v), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value);
    }
    // A connection that failed is replaced at the next call; one that answered a code is kept.
    size_t hellos = hub.Ops("hello").size();
    // The result is ignored because the same answer comes back; only whether this call had to say
    // hello again matters. The count was taken after the first read, so earlier connections do not
    // disturb it.
    ReadFirstLogin(v);
    EXPECT_EQ(hub.Ops("hello").size(), hellos + (c.replaced ? 1 : 0));
  }
}

TEST(QodbPool, SilentServiceTimesOutAndLostConnectionsAreReplaced) {
  // Read and decremented on the hub's thread. The first read sees 1 and gets silence; later ones
  // see 0 or less and are answered.
  std::atomic<int> silentReads{1};
  Hub hub([&](Hub::Conn& conn, const json::object& req) -> Reply {
    const auto& op = req.at("op").as_string();
    if (op == "hello") return Answer(req, {{"conn", conn.id}});
    if (op == "read" && silentReads-- > 0) return {std::nullopt, false};
    if (op == "read") return Answer(req, {{"row", {{"first_login", 1}}}});
    return Answer(req, {});
  });
  EnsurePool();
  uint8_t v = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadFirstLogin(v), DB_ERR_TIMEOUT);
  // The call must have waited nearly five seconds before giving up; a quick failure with the same
  // code would not pass.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4900ms);
  size_t hellos = hub.Ops("hello").size();
  ASSERT_EQ(ReadFirstLogin(v), 0);  // on a new connection
  EXPECT_EQ(hub.Ops("hello").size(), hellos + 1);
  // The service closes the idle connection: the next call notices and opens another.
  hub.Drop("pool");
  // Drop returns once the shutdown has been made; the pause lets the hub notice the end and close
  // its side too.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(ReadFirstLogin(v), 0);
  // One new connection after the timeout and one after the drop.
  EXPECT_EQ(hub.Ops("hello").size(), hellos + 2);
  // A refused hello is the call's code.
  Hub refusing([](Hub::Conn&, const json::object& req) { return Answer(req, {{"code", 1234}}); });
  // The second hub has already taken over QODB_HUB. Dropping the idle connection to the first
  // forces a new one, whose hello is then answered with 1234.
  hub.Drop("pool");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReadFirstLogin(v), 1234);
}

std::vector<std::pair<int, int>> g_ctl;  // (descriptor, remove) asked of the epoll callback
// Shared by the tests below, which set it back to 0 when they need the callback to accept.
int g_ctlResult = 0;
int Ctl(int fd, int remove) {
  g_ctl.emplace_back(fd, remove);
  return g_ctlResult;
}

// Serves a descriptor until the predicate holds (the library never blocks, so this polls).
template <class P>
bool ServeUntil(int fd, P done) {
  // Looks at the predicate before every wait of at most 10 ms, so an idle descriptor is given
  // about four seconds. The check at the end also counts what the last round brought.
  for (int i = 0; i < 400 && !done(); ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) db_handle_event(fd);
  }
  return done();
}

// Follows one heartbeat connection through its life: the callback hands over the descriptor with
// 0, pings are answered while it is served, and the loss is reported through the same callback
// with 1.
TEST(QodbEvents, HeartbeatAnswersPingsAndIsRemovedWhenLost) {
  Hub hub;
  g_ctl.clear();
  g_ctlResult = 0;
  ASSERT_EQ(db_heartbeat_reg(Ctl, nullptr), 0);
  ASSERT_EQ(g_ctl.size(), 1u);
  const int fd = g_ctl[0].first;
  EXPECT_EQ(g_ctl[0].second, 0);
  auto got = hub.Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].req.at("role"), "hb");
  EXPECT_EQ(json::serialize(got[1].req), R"({"op":"hbreg","seq":1})");
  // Two pings in one write, one split across two: every one answered with its own number.
  hub.Push("hb", {{"ev", "ping"}, {"n", 7}});
  hub.Push("hb", {{"ev", "ping"}, {"n", 8}});
  // The pongs are counted where they arrive, in the hub's record, so serving goes on until both
  // have crossed the socket.
  ASSERT_TRUE(ServeUntil(fd, [&] { return hub.Ops("pong").size() == 2; }));
  EXPECT_EQ(hub.Ops("pong")[0].at("n"), 7);
  EXPECT_EQ(hub.Ops("pong")[1].at("n"), 8);
  EXPECT_EQ(db_handle_event(fd), 0);  // nothing there: returns at once
  hub.Drop("hb");
  ASSERT_TRUE(ServeUntil(fd, [&] { return g_ctl.size() == 2; }));
  EXPECT_EQ(g_ctl[1], std::make_pair(fd, 1));
  EXPECT_EQ(db_handle_event(fd), DB_ERR_REFUSED);  // no longer the library's
}

// The call count tells how far registration got. When the service answers with a code the callback
// is not asked at all; when the callback itself refuses, it is called once, with no removal
// following an addition that failed.
TEST(QodbEvents, HeartbeatRegistrationOutcomes) {
  struct Case {
    const char* name;
    int hbreg;      // code of "hbreg"
    int ctlResult;  // what the epoll callback answers
    int rc;
    size_t ctlCalls;
  } cases[] = {
      {"no heartbeat needed", 180015, 0, 180015, 0},
      {"refused by the service", 77, 0, 77, 0},
      {"descriptor refused by the callback", 0, -1, 180004, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int code = c.hbreg;
    Hub hub([code](Hub::Conn& conn, const json::object& req) {
      // The hello succeeds, so the code under test can only come from the registration request.
      if (req.at("op").as_string() == "hello") return Answer(req, {{"conn", conn.id}});
      return Answer(req, {{"code", code}});
    });
    g_ctl.clear();
    g_ctlResult = c.ctlResult;
    EXPECT_EQ(db_heartbeat_reg(Ctl, nullptr), c.rc);
    EXPECT_EQ(g_ctl.size(), c.ctlCalls);
    // The connection is closed: the service sees it go.
    bool closed = false;
    // The close reaches the hub some time after the call returns, so its connection list is
    // checked for about two seconds.
    for (int i = 0; i < 200 && !closed; ++i) {
      hub.Do([&](std::vector<Hub::Conn>& cs) { closed = cs.empty(); });
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(closed);
  }
  g_ctlResult = 0;
  Hub hub;
  // A hub is listening here, so this refusal comes from the locator alone. It is then restored so
  // that the last check fails for want of a listener instead.
  ASSERT_EQ(db_set_current_server_locator("tcp:elsewhere"), 0);
  EXPECT_EQ(db_heartbeat_reg(Ctl, nullptr), DB_ERR_REFUSED);
  ASSERT_EQ(db_set_current_server_locator("shm:unix_qodbhub"), 0);
  ::unsetenv("QODB_HUB");
  ::setenv("QODB_HUB", "qodbwrap_test_nobody_listens", 1);
  EXPECT_EQ(db_heartbeat_reg(Ctl, nullptr), DB_ERR_UNREACHABLE);
}

std::vector<std::string> g_changes;
// Turns a change into one line, such as "41 4 red ctx"; a row without a name gives "rc=" and the
// getter's code in its place. It returns void, as ASSERT_EQ requires.
void OnChange(const db_sub_event_t* ev, uint32_t count, void* ctx) {
  ASSERT_EQ(count, 1u);
  const char* name = nullptr;
  uint32_t len = 0;
  int rc = db_get_vrf_vrf_name(ev->obj, &name, &len);
  g_changes.push_back(std::to_string(ev->sub_id) + " " + std::to_string(ev->event) + " " +
                      (rc == 0 ? std::string(name, len) : "rc=" + std::to_string(rc)) + (ctx ? " ctx" : ""));
}

// Goes from the subscription request through pushed changes to the loss of the connection, after
// which the callback removes the descriptor and new subscriptions on it fail.
TEST(QodbEvents, SubscriptionDeliversChangesAsRecords) {
  Hub hub(Service({}, 0));
  EnsurePool();
  g_ctl.clear();
  db_conn_para_t para{"shm:unix_qodbhub", "yvd", 0, 0};
  db_conn_t* conn = nullptr;
  ASSERT_EQ(db_create_sub_connect(&para, Ctl, &conn), 0);
  ASSERT_EQ(g_ctl.size(), 1u);
  const int fd = g_ctl[0].first;
  db_obj_t* sub = nullptr;
  ASSERT_EQ(db_create_vrf_obj(7, 0, &sub, nullptr), 0);
  ASSERT_EQ(db_sub_add_event(sub, 4), 0);
  int ctx = 0;
  ASSERT_EQ(db_sub_reg_callback(sub, OnChange, &ctx), 0);
  ASSERT_EQ(db_sub_add_push_op(sub, 0x4000), 0);
  uint32_t id = 0;
  ASSERT_EQ(db_sub_with_conn(conn, sub, &id), 0);
  EXPECT_EQ(id, 41u);
  db_release_vrf_object(sub);  // the subscription keeps its own copy
  // Hub ids start at 1, so -1 cannot match if no subscription connection was made.
  int subConnId = -1;
  for (auto& g : hub.Received())
    if (g.role == "sub") subConnId = g.conn;
  auto req = hub.Ops("sub").at(0);
  // The request names the subscription connection by the id the hub gave in answer to its hello.
  EXPECT_EQ(req.at("conn"), subConnId);
  EXPECT_EQ(req.at("table"), "vrf");
  EXPECT_EQ(req.at("events"), json::array{4});
  EXPECT_EQ(req.at("push"), 0x4000);
  g_changes.clear();
  hub.Push("sub", {{"ev", "change"}, {"sub", 41}, {"event", 4}, {"row", {{"vrf_id", 3}, {"vrf_name", "red"}}}});
  hub.Push("sub", {{"ev", "change"}, {"sub", 99}, {"event", 4}, {"row", {{"vrf_id", 5}}}});  // not ours
  // Numbers beyond 32 bits name no subscription and no event (never ours cut down, never a deletion).
  hub.Push("sub", {{"ev", "change"}, {"sub", 41 + (int64_t{1} << 32)}, {"event", 4}, {"row", {{"vrf_id", 7}}}});
  // 4 + 2^32 is 4294967300, which cut to 32 bits would read as 4 and be delivered as a third
  // change.
  hub.Push("sub", {{"ev", "change"}, {"sub", 41}, {"event", 4 + (int64_t{1} << 32)}, {"row", {{"vrf_id", 8}}}});
  hub.Push("sub", {{"ev", "change"}, {"sub", -1}, {"event", -4}, {"row", {{"vrf_id", 9}}}});
  // Delivered although only event 4 was asked for; its row has no vrf_name, so the getter in the
  // callback answers 180002.
  hub.Push("sub", {{"ev", "change"}, {"sub", 41}, {"event", 2}, {"row", {{"vrf_id", 6}}}});
  // The last push is a deliverable one on purpose of order: frames arrive in sequence, so once it
  // is seen, the ignored ones before it have been handled without reaching the callback.
  ASSERT_TRUE(ServeUntil(fd, [&] { return g_changes.size() == 2; }));
  EXPECT_EQ(g_changes[0], "41 4 red ctx");
  EXPECT_EQ(g_changes[1], "41 2 rc=180002 ctx");
  // A bad frame on the subscription connection loses it: removed, and later subscriptions fail.
  hub.Do([](std::vector<Hub::Conn>& cs) {
    // Four zero bytes announce a frame of length 0, which is not allowed.
    for (auto& c : cs)
      if (c.role == "sub") (void)!::send(c.fd, "\0\0\0\0", 4, MSG_NOSIGNAL);
  });
  ASSERT_TRUE(ServeUntil(fd, [&] { return g_ctl.size() == 2; }));
  EXPECT_EQ(g_ctl[1], std::make_pair(fd, 1));
  ASSERT_EQ(db_create_vrf_obj(7, 0, &sub, nullptr), 0);
  EXPECT_EQ(db_sub_with_conn(conn, sub, &id), DB_ERR_UNREACHABLE);
  db_release_vrf_object(sub);
}

}  // namespace
