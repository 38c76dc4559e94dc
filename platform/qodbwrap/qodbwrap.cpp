// Configuration-database client: framed JSON over an abstract Unix socket (see qodbwrap.h).
#include "qodbwrap.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/qodbwrap/wire.h"

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// The iterator holds only a pointer back to its object. The position is the object's next, so one
// object carries one iteration at a time and the iterator goes away with the object.
struct db_iter {
  db_obj* obj;
};

// One handle serves three uses: a single row, the cursor of an iteration and the description of a
// subscription. It must not be copied, since the copy's iter would still point at the first
// object.
struct db_obj {
  std::string table;
  uint32_t mode = 0;
  // Tells an empty row from no row at all. Getters answer DB_ERR_NO_RECORD while it is false; the
  // field setters turn it on, so a row can be built from nothing and then written.
  bool hasRow = false;
  json::object row;
  std::vector<json::object> rows;  // an iteration's matches
  std::vector<std::string> children;  // child nodes opened on the row
  size_t next = 0;
  db_iter iter{this};
  // subscription description
  std::vector<uint32_t> events;
  uint32_t push = 0;
  db_sub_callback_fn cb = nullptr;
  void* ctx = nullptr;
};

struct db_conn {
  // The service's number for this connection. db_sub_with_conn sends it over the pool to say where
  // the changes are to be pushed.
  uint32_t id = 0;
  int fd = -1;
  bool lost = false;  // guarded by g_evMu
};

namespace {

// ---- framing ----

struct Wire {
  int fd = -1;
  uint32_t id = 0;
  // Bytes received but not yet taken as frames: it may hold part of one frame or several whole
  // ones.
  std::string in;
  // The last sequence number used. Request raises it before sending, so the first request on a
  // connection carries 1; the hello carries none.
  int64_t seq = 0;
  // Owns the socket, so an early return anywhere during connecting closes it. Lose sets fd to -1
  // after its own close, because a second close could hit a descriptor that has since been reused.
  ~Wire() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes the high half of each byte first, in lower case, the only form db_get_field_hex reads
// back: byte 0x3f becomes "3f". With n of 0 the pointer is not touched and may be null.
std::string Hex(const void* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// Reads byte by byte, so the pointer needs no alignment and the host's byte order does not matter:
// bytes 34 12 00 00 give 0x1234.
uint32_t Le32(const void* p) {
  const auto* u = static_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

std::string Frame(const json::object& o) {
  std::string body = json::serialize(o);
  std::string f(4, '\0');
  uint32_t n = static_cast<uint32_t>(body.size());
  // The length goes out least significant byte first and counts the body without these four bytes:
  // a body of 300 bytes is preceded by 2c 01 00 00.
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(n >> (8 * i));
  return f + body;
}

}  // namespace

// Returns 1 with a frame taken off the front of in, 0 when more bytes are needed (in is left as it
// was), and -1 for a bad length, bad JSON or a value that is not an object. Callers treat -1 as
// the end of the connection.
int qodbwrap::TakeFrame(std::string& in, json::object& out) {
  if (in.size() < 4) return 0;
  uint32_t len = Le32(in.data());
  // Checked before waiting for the body, so a wild length is refused at once instead of making the
  // reader buffer up to that many bytes.
  if (len < 1 || len > DB_MAX_FRAME) return -1;
  if (in.size() < 4 + size_t{len}) return 0;
  boost::system::error_code ec;
  json::value v = json::parse(std::string_view(in.data() + 4, len), ec);
  // The parsed value owns its data, so the bytes can be dropped before it is looked at. Anything
  // after this frame stays for the next call.
  in.erase(0, 4 + size_t{len});
  if (ec || !v.is_object()) return -1;
  out = std::move(v.as_object());
  return 1;
}

namespace {

using qodbwrap::IntMember;
using qodbwrap::TakeFrame;

// Rounds down to whole milliseconds, so less than one left counts as expired. The result is never
// negative, which poll would take as waiting without limit.
int LeftMs(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(ms);
}

// Sends without blocking and waits in poll only when the socket buffer is full. A timeout can
// leave part of the frame sent, after which the stream cannot carry another request.
int WriteAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would by
    // default end the whole process.
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int left = LeftMs(deadline);
      if (left == 0) return DB_ERR_TIMEOUT;
      // The result of poll is not needed: the next send either makes progress, reports the error
      // or finds the deadline passed.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, left);
      continue;
    }
    return DB_ERR_UNREACHABLE;
  }
  return DB_OK;
}

// Looks at the buffered bytes before the socket, so a frame that came in with an earlier read is
// returned without another recv. The deadline is consulted only when the socket has nothing to
// give.
int ReadFrame(Wire& w, Clock::time_point deadline, json::object& out) {
  for (;;) {
    int t = TakeFrame(w.in, out);
    if (t > 0) return DB_OK;
    if (t < 0) return DB_ERR_BAD_ANSWER;
    char buf[16384];
    ssize_t n = ::recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      w.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return DB_ERR_UNREACHABLE;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return DB_ERR_UNREACHABLE;
    int left = LeftMs(deadline);
    if (left == 0) return DB_ERR_TIMEOUT;
    pollfd p{w.fd, POLLIN, 0};
    ::poll(&p, 1, left);
  }
}

}  // namespace

// Takes whole numbers only: 1.0 is parsed as a double and is refused, as is 9223372036854775808,
// one above INT64_MAX. On false, out is left untouched.
bool qodbwrap::IntMember(const json::object& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  if (it->value().is_int64()) {
    out = it->value().as_int64();
    return true;
  }
  if (it->value().is_uint64() && it->value().as_uint64() <= INT64_MAX) {
    out = static_cast<int64_t>(it->value().as_uint64());
    return true;
  }
  return false;
}

// True means the answer is well formed and belongs to the request numbered seq, not that the
// request succeeded: a non-zero code is also returned as true.
bool qodbwrap::AnswerCode(const json::object& ans, int64_t seq, int& code) {
  int64_t got = 0, c = 0;
  if (!IntMember(ans, "seq", got) || got != seq || !IntMember(ans, "code", c) || c < INT32_MIN || c > INT32_MAX)
    return false;
  code = static_cast<int>(c);
  return true;
}

int qodbwrap::HelloAnswer(const json::object& ans, uint32_t& id) {
  int64_t code = 0, conn = 0;
  if (!IntMember(ans, "code", code) || code < INT32_MIN || code > INT32_MAX) return DB_ERR_BAD_ANSWER;
  // A refusal by the service is passed on as its own code, and the connection number is neither
  // required nor read.
  if (code != 0) return static_cast<int>(code);
  if (!IntMember(ans, "conn", conn) || conn < 0 || conn > UINT32_MAX) return DB_ERR_BAD_ANSWER;
  id = static_cast<uint32_t>(conn);
  return DB_OK;
}

bool qodbwrap::HasRow(const json::object& ans) { return ans.contains("row") && ans.at("row").is_object(); }

// An empty array passes and becomes an iteration without matches. Each element is checked here
// because SetMatches calls as_object on every one, which throws for other kinds.
bool qodbwrap::HasRows(const json::object& ans) {
  if (!ans.contains("rows") || !ans.at("rows").is_array()) return false;
  for (auto& r : ans.at("rows").as_array())
    if (!r.is_object()) return false;
  return true;
}

bool qodbwrap::HasSubId(const json::object& ans, uint32_t& id) {
  int64_t v = 0;
  if (!IntMember(ans, "sub", v) || v < 0 || v > UINT32_MAX) return false;
  id = static_cast<uint32_t>(v);
  return true;
}

void qodbwrap::SetRow(db_obj_t* obj, json::object row) {
  obj->row = std::move(row);
  obj->hasRow = true;
  // Child nodes belong to the row they were opened on, so db_create_child_node has to be called
  // again after each new row.
  obj->children.clear();
}

// Moves the rows out of the caller's array and rewinds. No row is loaded yet: getters answer
// DB_ERR_NO_RECORD until db_root_iterator_next has been called.
db_iter_t* qodbwrap::SetMatches(db_obj_t* obj, json::array& rows) {
  std::vector<json::object> matches;
  for (auto& r : rows) matches.push_back(std::move(r.as_object()));
  obj->rows = std::move(matches);
  obj->next = 0;
  obj->hasRow = false;
  return &obj->iter;
}

// The kind is set to a change only after every member has passed, so a malformed or unknown push
// comes back as the default Push, which Serve skips without dropping the connection.
qodbwrap::Push qodbwrap::ReadPush(const json::object& f) {
  Push p;
  auto ev = f.find("ev");
  if (ev == f.end() || !ev->value().is_string()) return p;
  if (ev->value().as_string() == "ping") {
    p.kind = Push::kPing;
    p.pong["op"] = "pong";
    // The value is echoed as it came, whatever its type, and left out of the pong when the ping
    // had none.
    if (auto n = f.find("n"); n != f.end()) p.pong["n"] = n->value();
  } else if (ev->value().as_string() == "change") {
    // Both numbers are 32-bit: one beyond is no subscription's, not cut down to another's.
    int64_t sub = 0, event = 0;
    // Without the range checks a sub of 4294967297 would be cut to 1 by the cast below and reach
    // the callback of subscription 1.
    auto row = f.find("row");
    if (!IntMember(f, "sub", sub) || sub < 0 || sub > UINT32_MAX || !IntMember(f, "event", event) || event < 0 ||
        event > UINT32_MAX || row == f.end() || !row->value().is_object())
      return p;
    p.kind = Push::kChange;
    p.sub = static_cast<uint32_t>(sub);
    p.event = static_cast<uint32_t>(event);
    p.row = row->value().as_object();
  }
  return p;
}

namespace {

// The outcome of an exchange: the code, and whether the connection can no longer be used.
struct Outcome {
  int code = DB_OK;
  // Kept apart from code because a request the service refuses still leaves the connection in step
  // and fit for the pool.
  bool broken = false;
};

Outcome Transport(int code) { return {code, true}; }

// Sends a request with the next sequence number and reads its answer.
Outcome Request(Wire& w, const json::object& fields, json::object& ans) {
  json::object req;  // {"op","seq",...}
  req["op"] = fields.at("op");
  req["seq"] = ++w.seq;
  for (auto& kv : fields)
    if (kv.key() != "op") req[kv.key()] = kv.value();
  // One deadline covers both directions: time spent writing is taken from the time left for the
  // answer.
  auto deadline = Clock::now() + std::chrono::milliseconds(DB_ANSWER_TIMEOUT_MS);
  if (int c = WriteAll(w.fd, Frame(req), deadline)) return Transport(c);
  // After a timeout the answer may still arrive and would be read as the answer to the next
  // request, so the connection is marked as broken rather than reused.
  if (int c = ReadFrame(w, deadline, ans)) return Transport(c);
  int code = 0;
  if (!qodbwrap::AnswerCode(ans, w.seq, code)) return Transport(DB_ERR_BAD_ANSWER);
  return {code, false};
}

json::object Op(const char* op) {
  json::object o;
  o["op"] = op;
  return o;
}

// A request on the object's table, in the object's mode.
json::object ObjOp(const char* op, const db_obj* obj) {
  json::object req = Op(op);
  req["table"] = obj->table;
  req["mode"] = obj->mode;
  return req;
}

// Connects and says hello; on success w holds the socket and the connection id.
int Hello(const char* role, const std::string& locator, const std::string& user, Wire& w) {
  if (locator.rfind("shm:", 0) != 0) return DB_ERR_REFUSED;
  std::string name = locator.substr(4);
  // A non-empty QODB_HUB replaces only the socket name; the hello below still sends the caller's
  // locator. Without it, "shm:main" connects to the name "main".
  if (const char* hub = std::getenv("QODB_HUB"); hub && *hub) name = hub;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The extra byte is the leading zero of an abstract name. With the 108-byte sun_path of Linux, a
  // name may have up to 107 bytes.
  if (name.size() + 1 > sizeof sa.sun_path) return DB_ERR_REFUSED;
  // Copied from index 1: sa is zeroed, and the zero left at index 0 is what marks the address as
  // abstract.
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  // The length ends exactly at the name. In an abstract address every byte counted is part of the
  // name, so passing sizeof sa would address a different socket, one with trailing zeros.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  w.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (w.fd < 0) return DB_ERR_UNREACHABLE;
  int rc;
  do {
    rc = ::connect(w.fd, reinterpret_cast<sockaddr*>(&sa), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return DB_ERR_UNREACHABLE;
  json::object hello = Op("hello");
  hello["role"] = role;
  hello["locator"] = locator;
  hello["user"] = user;
  auto deadline = Clock::now() + std::chrono::milliseconds(DB_ANSWER_TIMEOUT_MS);
  if (int c = WriteAll(w.fd, Frame(hello), deadline)) return c;
  json::object ans;
  if (int c = ReadFrame(w, deadline, ans)) return c;
  return qodbwrap::HelloAnswer(ans, w.id);
}

// True while an idle connection has neither been closed by the service nor sent anything unasked.
bool Idle(const Wire& w) {
  pollfd p{w.fd, POLLIN | POLLRDHUP, 0};
  // Bytes left in the buffer count as well: an unasked frame read together with the last answer
  // would otherwise be taken for the next one.
  return ::poll(&p, 1, 0) == 0 && w.in.empty();
}

// ---- current locator and user ----

std::mutex g_curMu;
std::string g_locator = DB_DEFAULT_LOCATOR;
std::string g_user = DB_DEFAULT_USER;

// Copies both under the lock, so the slow hello that follows runs without holding it.
void Current(std::string& locator, std::string& user) {
  std::lock_guard<std::mutex> lk(g_curMu);
  locator = g_locator;
  user = g_user;
}

// ---- the pool ----

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  // Set once, together with locator, user, type and para, and not cleared afterwards. Those four
  // do not change from then on, which is why OpenPooled and Register read them without taking mu.
  bool exists = false;
  bool registered = false;  // "pool" answered 0
  std::string locator, user;
  uint32_t type = 0;
  db_conn_pool_para_t para{};
  std::vector<std::unique_ptr<Wire>> idle;
  int open = 0;  // idle, lent and opening connections
};

Pool& ThePool() {
  static auto* p = new Pool;  // lives as long as the process
  return *p;
}

Outcome Register(Pool& p, Wire& w) {
  json::object req = Op("pool");
  req["type"] = p.type;
  req["min"] = p.para.min_num;
  req["max"] = p.para.max_num;
  req["ival"] = p.para.async_check_time_ival;
  req["async"] = p.para.is_async_check;
  json::object ans;
  return Request(w, req, ans);
}

// Opens one more pool connection (the slot is counted in open already); registers the pool on it
// when that has not been done. On failure the slot is given back.
int OpenPooled(Pool& p, std::unique_ptr<Wire>& out) {
  auto w = std::make_unique<Wire>();
  int code = Hello("pool", p.locator, p.user, *w);
  if (code == DB_OK) {
    bool need;
    {
      // The lock is held only to read the flag, not across the exchange, so other threads can go
      // on borrowing and returning connections meanwhile.
      std::lock_guard<std::mutex> lk(p.mu);
      need = !p.registered;
    }
    if (need) {
      code = Register(p, *w).code;
      if (code == DB_OK) {
        std::lock_guard<std::mutex> lk(p.mu);
        p.registered = true;
      }
    }
  }
  // Giving back the slot without waking a waiter would leave that thread asleep until its
  // deadline, although it could now open a connection itself. The failed socket closes when w goes
  // out of scope.
  if (code != DB_OK) {
    std::lock_guard<std::mutex> lk(p.mu);
    --p.open;
    p.cv.notify_one();
    return code;
  }
  out = std::move(w);
  return DB_OK;
}

// Takes the connection returned last, drops those that were lost while idle, opens a new one while
// the limit allows, and otherwise waits for Release or a freed slot. On success the caller must
// hand the connection to Release.
int Acquire(std::unique_ptr<Wire>& out) {
  Pool& p = ThePool();
  std::unique_lock<std::mutex> lk(p.mu);
  if (!p.exists) return DB_ERR_UNREACHABLE;
  const auto deadline = Clock::now() + std::chrono::milliseconds(DB_ANSWER_TIMEOUT_MS);
  // A limit of zero or less is treated as one; otherwise no connection could be opened and each
  // call would time out.
  const int max = p.para.max_num > 0 ? p.para.max_num : 1;
  for (;;) {
    while (!p.idle.empty()) {
      std::unique_ptr<Wire> w = std::move(p.idle.back());
      p.idle.pop_back();
      if (Idle(*w)) {
        out = std::move(w);
        return DB_OK;
      }
      --p.open;  // lost while idle: closed here, replaced below
    }
    if (p.open < max) {
      // The slot is claimed before the lock is let go, so threads opening at the same moment
      // cannot together go past max.
      ++p.open;
      lk.unlock();
      return OpenPooled(p, out);
    }
    // A timeout counts only if there is still nothing to take: a connection returned or a slot
    // freed at the last moment is used by another turn of the loop.
    if (p.cv.wait_until(lk, deadline) == std::cv_status::timeout && p.idle.empty() && p.open >= max)
      return DB_ERR_TIMEOUT;
  }
}

// Must follow each successful Acquire exactly once. A broken connection is closed and its slot
// freed; either way one waiter can go on.
void Release(std::unique_ptr<Wire> w, bool broken) {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> lk(p.mu);
  if (broken) {
    --p.open;
    w.reset();
  } else {
    p.idle.push_back(std::move(w));
  }
  p.cv.notify_one();
}

// One request on a pooled connection. An answer of code 0 that fails the check is malformed: the
// connection is given up like one that failed.
template <class Check>
int PoolCall(const json::object& req, json::object& ans, Check wellFormed) {
  std::unique_ptr<Wire> w;
  if (int c = Acquire(w)) return c;
  Outcome o = Request(*w, req, ans);
  // The check runs only for code 0, because a refusal need not carry a row or an id. Passing it is
  // what lets callers use at and as_object on the answer without further tests.
  if (o.code == DB_OK && !wellFormed(ans)) o = Transport(DB_ERR_BAD_ANSWER);
  Release(std::move(w), o.broken);
  return o.code;
}

// ---- event connections (heartbeat and subscription) ----

struct EvConn {
  std::mutex mu;  // serialises db_handle_event on this connection
  Wire w;
  db_epoll_ctl_fn ctl = nullptr;
  // Lets Lose mark the caller's handle, so that later subscriptions on it are refused; it is null
  // for a heartbeat connection.
  db_conn* handle = nullptr;  // subscription connections only
};

struct Sub {
  std::string table;
  db_sub_callback_fn cb = nullptr;
  void* ctx = nullptr;
};

// Never destroyed: the caller's event thread may still serve a connection while the process exits.
std::mutex& g_evMu = *new std::mutex;  // guards the two tables and db_conn::lost
std::unordered_map<int, std::shared_ptr<EvConn>>& g_ev = *new std::unordered_map<int, std::shared_ptr<EvConn>>;
std::unordered_map<uint32_t, Sub>& g_subs = *new std::unordered_map<uint32_t, Sub>;

// Registers an open event connection and hands it to the caller's epoll control.
int Watch(std::shared_ptr<EvConn> c) {
  int fd = c->w.fd;
  {
    std::lock_guard<std::mutex> lk(g_evMu);
    // Entered before ctl is called: the descriptor may become ready as soon as it is in the epoll
    // set, and db_handle_event must then find it here.
    g_ev[fd] = c;
  }
  // The second argument is 0 to add the descriptor and 1, in Lose, to remove it. The lock is not
  // held during the call. If the caller refuses, the entry is taken out again.
  if (c->ctl(fd, 0) != 0) {
    std::lock_guard<std::mutex> lk(g_evMu);
    g_ev.erase(fd);
    return DB_ERR_REFUSED;
  }
  return DB_OK;
}

void Lose(const std::shared_ptr<EvConn>& c) {
  int fd = c->w.fd;
  {
    std::lock_guard<std::mutex> lk(g_evMu);
    auto it = g_ev.find(fd);
    // Compares the connection as well as the number, since a descriptor number can already belong
    // to a newer connection. A connection that is no longer in the table is left alone.
    if (it == g_ev.end() || it->second != c) return;
    g_ev.erase(it);
    if (c->handle) c->handle->lost = true;
  }
  // Removed from the epoll set before the close, because afterwards the number could be handed to
  // another socket and the removal would hit that one.
  c->ctl(fd, 1);
  ::close(fd);
  // Tells a thread that fetched this connection earlier and is waiting on its mutex that it is
  // gone, and keeps the destructor from closing the number again.
  c->w.fd = -1;
}

struct Change {
  uint32_t sub = 0;
  uint32_t event = 0;
  json::object row;
};

// Whole frames of an event connection: answers pings, collects changes. False: a bad frame or an
// answer that could not be written whole at once.
bool Serve(EvConn& c, std::vector<Change>& changes) {
  json::object f;
  for (;;) {
    int t = TakeFrame(c.w.in, f);
    if (t == 0) return true;
    if (t < 0) return false;
    qodbwrap::Push p = qodbwrap::ReadPush(f);
    if (p.kind == qodbwrap::Push::kPing) {
      std::string out = Frame(p.pong);
      ssize_t w = ::send(c.w.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // A pong sent in part would put the stream out of step, and there is no queue for the rest,
      // so the connection is given up instead of waiting on the caller's event thread.
      if (w != static_cast<ssize_t>(out.size())) return false;
    } else if (p.kind == qodbwrap::Push::kChange) {
      // Only collected here, because the connection's mutex is held; db_handle_event calls the
      // callbacks after releasing it. Changes taken before a bad frame are still delivered.
      changes.push_back({p.sub, p.event, std::move(p.row)});
    }
  }
}

std::string NonNull(const char* s, const std::string& dflt) { return s ? std::string(s) : dflt; }

}  // namespace

extern "C" {

// Affects heartbeat and subscription connections made afterwards. Open ones keep what they said in
// their hello, and the pool uses the locator it was created with.
int db_set_current_server_locator(const char* locator) {
  if (!locator) return DB_ERR_REFUSED;
  std::lock_guard<std::mutex> lk(g_curMu);
  g_locator = locator;
  return DB_OK;
}

int db_set_current_user_name(const char* user) {
  if (!user) return DB_ERR_REFUSED;
  std::lock_guard<std::mutex> lk(g_curMu);
  g_user = user;
  return DB_OK;
}

int db_heartbeat_reg(db_epoll_ctl_fn ctl, void* reserved) {
  if (!ctl || reserved) return DB_ERR_REFUSED;
  std::string locator, user;
  Current(locator, user);
  auto c = std::make_shared<EvConn>();
  c->ctl = ctl;
  // Both exchanges run to their end here, before Watch: once the descriptor is in the event set,
  // db_handle_event reads the socket and would take the answers as pushes.
  if (int code = Hello("hb", locator, user, c->w)) return code;
  json::object ans;
  Outcome o = Request(c->w, Op("hbreg"), ans);
  if (o.code != DB_OK) return o.code;  // the connection closes with c
  return Watch(std::move(c));
}

int db_handle_event(int fd) {
  std::shared_ptr<EvConn> c;
  {
    std::lock_guard<std::mutex> lk(g_evMu);
    auto it = g_ev.find(fd);
    if (it == g_ev.end()) return DB_ERR_REFUSED;
    // The shared pointer keeps the connection alive while it is served, even if its table entry is
    // erased meanwhile.
    c = it->second;
  }
  std::vector<Change> changes;
  int code = DB_OK;
  {
    std::lock_guard<std::mutex> lk(c->mu);
    if (c->w.fd < 0) return DB_ERR_UNREACHABLE;
    // Reads what is there (at most a few frames' worth per call; the level-triggered set calls again).
    for (int chunks = 0; chunks < 64 && code == DB_OK; ++chunks) {
      char buf[16384];
      ssize_t n = ::recv(c->w.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        c->w.in.append(buf, static_cast<size_t>(n));
        if (!Serve(*c, changes)) code = DB_ERR_BAD_ANSWER;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      code = DB_ERR_UNREACHABLE;  // closed by the service, or broken
    }
    if (code != DB_OK) Lose(c);
  }
  // Runs without the connection's mutex, and also when the connection has just been lost, so
  // changes that arrived before the failure are not dropped.
  for (auto& ch : changes) {
    Sub s;
    {
      std::lock_guard<std::mutex> lk(g_evMu);
      auto it = g_subs.find(ch.sub);
      if (it == g_subs.end()) continue;
      // Copied so that g_evMu is free during the callback, which may therefore call
      // db_sub_with_conn itself.
      s = it->second;
    }
    if (!s.cb) continue;
    // Lives on the stack for this one callback, which must neither keep the pointer nor release
    // the object.
    db_obj obj;
    obj.table = s.table;
    qodbwrap::SetRow(&obj, std::move(ch.row));
    db_sub_event_t rec{ch.sub, 0, &obj, ch.event, 0};
    s.cb(&rec, 1, s.ctx);
  }
  return code;
}

int db_create_connection_pool(const char* locator, const char* user, uint32_t conn_type,
                              const db_conn_pool_para_t* para, void* reserved) {
  if (!locator || !user || !para || reserved) return DB_ERR_REFUSED;
  Pool& p = ThePool();
  {
    std::lock_guard<std::mutex> lk(p.mu);
    // A second call changes nothing, even with other arguments, and reports success.
    if (p.exists) return DB_OK;
    p.exists = true;
    p.locator = locator;
    p.user = user;
    p.type = conn_type;
    p.para = *para;
  }
  // Opens the minimum, but no more than the maximum: 2 and 8 open two, 10 and 4 open four. With 0
  // none is opened now and the first request opens one.
  const int n = std::min(para->min_num, para->max_num);
  for (int i = 0; i < n; ++i) {
    {
      std::lock_guard<std::mutex> lk(p.mu);
      ++p.open;
    }
    std::unique_ptr<Wire> w;
    // The pool stays in place after a failure here, and later requests try to open connections
    // again.
    if (int code = OpenPooled(p, w)) return code;
    Release(std::move(w), false);
  }
  return DB_OK;
}

int db_create_sub_connect(const db_conn_para_t* para, db_epoll_ctl_fn ctl, db_conn_t** conn) {
  if (!para || !ctl || !conn) return DB_ERR_REFUSED;
  std::string locator, user;
  Current(locator, user);
  auto c = std::make_shared<EvConn>();
  c->ctl = ctl;
  if (int code = Hello("sub", NonNull(para->server_locator, locator), NonNull(para->user_name, user), c->w))
    return code;
  auto* h = new db_conn;  // handed to the caller for the life of the process
  h->id = c->w.id;
  h->fd = c->w.fd;
  // Set before Watch, so that if the event thread loses the connection at once, Lose finds the
  // handle to mark.
  c->handle = h;
  if (int code = Watch(c)) {
    delete h;
    return code;
  }
  {
    // Kept here as well: a handle lives until the process ends, also after its connection is lost.
    static auto* handedOut = new std::vector<db_conn*>;
    std::lock_guard<std::mutex> lk(g_evMu);
    handedOut->push_back(h);
  }
  *conn = h;
  return DB_OK;
}

// Sends the caller's JSON as a request and returns the whole answer as text from malloc, which the
// caller frees. The text is given only for code 0; otherwise the answer pointer is null and the
// code is returned.
int db_pool_call(const char* request, char** answer) {
  if (!request || !answer) return DB_ERR_REFUSED;
  *answer = nullptr;
  boost::system::error_code ec;
  json::value v = json::parse(request, ec);
  // Request reads "op" with at, which throws when it is absent, so that is ruled out before the
  // call.
  if (ec || !v.is_object() || !v.as_object().contains("op") || !v.as_object().at("op").is_string())
    return DB_ERR_REFUSED;
  json::object ans;
  if (int code = PoolCall(v.as_object(), ans, [](const json::object&) { return true; })) return code;
  std::string text = json::serialize(ans);
  *answer = static_cast<char*>(std::malloc(text.size() + 1));
  if (!*answer) return DB_ERR_REFUSED;
  std::memcpy(*answer, text.c_str(), text.size() + 1);
  return DB_OK;
}

int db_create_obj(const char* table, uint32_t mode, uint32_t flags, db_obj_t** obj) {
  if (!table || !*table || !obj) return DB_ERR_REFUSED;
  auto* o = new db_obj;
  o->table = table;
  o->mode = mode;
  *obj = o;
  return DB_OK;
}

void db_release_obj(db_obj_t* obj) { delete obj; }

const char* db_obj_table(const db_obj_t* obj) { return obj ? obj->table.c_str() : ""; }

int db_read_obj(db_obj_t* obj, const void* keydesc, const void* key) {
  if (!obj || !keydesc) return DB_ERR_REFUSED;
  // The low 16 bits of the descriptor's first word are the key length: 0x00010010 means 16 bytes.
  // The request carries the first 16 bytes of the descriptor in hex, so that many must be
  // readable.
  const size_t keyLen = Le32(keydesc) & 0xFFFF;
  if (keyLen > 0 && !key) return DB_ERR_REFUSED;
  json::object req = ObjOp("read", obj);
  req["keydesc"] = Hex(keydesc, 16);
  req["key"] = Hex(key, keyLen);
  json::object ans;
  // On failure the object keeps the row it had before.
  if (int code = PoolCall(req, ans, &qodbwrap::HasRow)) return code;
  qodbwrap::SetRow(obj, std::move(ans.at("row").as_object()));
  return DB_OK;
}

// All matches come back in this one answer and are kept in the object; stepping through them does
// not contact the service again. A null desc counts as 0, meaning no filter bytes.
int db_create_root_iter(db_obj_t* obj, const void* desc, const void* filter, db_iter_t** iter) {
  if (!obj) return DB_ERR_REFUSED;
  const uint32_t word = desc ? Le32(desc) : 0;
  const size_t filterLen = word & 0xFFFF;
  if (filterLen > 0 && !filter) return DB_ERR_REFUSED;
  json::object req = ObjOp("iter", obj);
  req["desc"] = word;
  req["filter"] = Hex(filter, filterLen);
  json::object ans;
  if (int code = PoolCall(req, ans, &qodbwrap::HasRows)) return code;
  db_iter_t* it = qodbwrap::SetMatches(obj, ans.at("rows").as_array());
  if (iter) *iter = it;
  return DB_OK;
}

int db_root_iterator_next(db_iter_t* iter) {
  if (!iter || !iter->obj) return DB_ERR_REFUSED;
  db_obj* o = iter->obj;
  if (o->next >= o->rows.size()) return DB_ERR_NO_RECORD;
  // The match is moved into the row, so each one can be visited once. At the end of the list the
  // last row stays loaded.
  qodbwrap::SetRow(o, std::move(o->rows[o->next++]));
  return DB_OK;
}

namespace {
// An unsigned member of at most max.
int UintField(const json::object& o, const char* field, uint64_t max, uint64_t* value) {
  auto it = o.find(field);
  if (it == o.end()) return DB_ERR_BAD_ANSWER;
  uint64_t v;
  // Both kinds have to be accepted: the parser stores small numbers as signed, while
  // db_set_field_uint stores unsigned ones. A negative number is refused.
  if (it->value().is_uint64()) v = it->value().as_uint64();
  else if (it->value().is_int64() && it->value().as_int64() >= 0) v = static_cast<uint64_t>(it->value().as_int64());
  else return DB_ERR_BAD_ANSWER;
  if (v > max) return DB_ERR_BAD_ANSWER;
  *value = v;
  return DB_OK;
}
}  // namespace

// Passing the largest value of the target type as max makes a later cast exact: 300 with a max of
// 255 is DB_ERR_BAD_ANSWER, not 44.
int db_get_field_uint(const db_obj_t* obj, const char* field, uint64_t max, uint64_t* value) {
  if (!obj || !field || !value) return DB_ERR_REFUSED;
  if (!obj->hasRow) return DB_ERR_NO_RECORD;
  return UintField(obj->row, field, max, value);
}

// The text is not copied: the pointer is good only until the field is set again, another row is
// loaded or the object is released.
int db_get_field_text(const db_obj_t* obj, const char* field, const char** text, uint32_t* len) {
  if (!obj || !field || !text || !len) return DB_ERR_REFUSED;
  if (!obj->hasRow) return DB_ERR_NO_RECORD;
  auto it = obj->row.find(field);
  if (it == obj->row.end() || !it->value().is_string()) return DB_ERR_BAD_ANSWER;
  const json::string& s = it->value().as_string();
  *text = s.data();
  *len = static_cast<uint32_t>(s.size());
  return DB_OK;
}

// Changes one field and keeps the others, so a row that was read can be altered and written back
// with db_write_obj.
int db_set_field_uint(db_obj_t* obj, const char* field, uint64_t value) {
  if (!obj || !field) return DB_ERR_REFUSED;
  obj->row[field] = value;
  obj->hasRow = true;
  return DB_OK;
}

int db_set_field_hex(db_obj_t* obj, const char* field, const void* bytes, uint32_t len) {
  if (!obj || !field || (len > 0 && !bytes)) return DB_ERR_REFUSED;
  obj->row[field] = Hex(bytes, len);
  obj->hasRow = true;
  return DB_OK;
}

// On entry len is the room in buf, on success the number of bytes written. Upper-case digits are
// refused. After a bad digit buf may be partly filled, while len keeps its old value.
int db_get_field_hex(const db_obj_t* obj, const char* field, void* buf, uint32_t* len) {
  if (!obj || !field || !len || (*len > 0 && !buf)) return DB_ERR_REFUSED;
  const char* text = nullptr;
  uint32_t n = 0;
  if (int code = db_get_field_text(obj, field, &text, &n)) return code;
  if (n % 2 != 0 || n / 2 > *len) return DB_ERR_BAD_ANSWER;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  auto* out = static_cast<unsigned char*>(buf);
  for (uint32_t i = 0; i < n / 2; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return DB_ERR_BAD_ANSWER;
    // For "a5" this is 10 << 4 | 5, which is 165.
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  *len = n / 2;
  return DB_OK;
}

int db_write_obj(db_obj_t* obj) {
  if (!obj) return DB_ERR_REFUSED;
  if (!obj->hasRow) return DB_ERR_NO_RECORD;
  json::object req = ObjOp("write", obj);
  req["row"] = obj->row;
  json::object ans;
  return PoolCall(req, ans, [](const json::object&) { return true; });
}

int db_remove_obj(db_obj_t* obj, const void* keydesc, const void* key) {
  if (!obj || !keydesc) return DB_ERR_REFUSED;
  const uint32_t word = Le32(keydesc);
  const size_t keyLen = word & 0xFFFF;
  if (keyLen > 0 && !key) return DB_ERR_REFUSED;
  json::object req = ObjOp("remove", obj);
  // Here the descriptor goes out as the number of its first word, unlike db_read_obj, which sends
  // 16 bytes as hex.
  req["keydesc"] = word;
  req["key"] = Hex(key, keyLen);
  json::object ans;
  return PoolCall(req, ans, [](const json::object&) { return true; });
}

int db_create_child_node(db_obj_t* obj, const char* node) {
  if (!obj || !node) return DB_ERR_REFUSED;
  if (!obj->hasRow) return DB_ERR_NO_RECORD;
  auto it = obj->row.find(node);
  if (it == obj->row.end() || !it->value().is_object()) return DB_ERR_BAD_ANSWER;
  obj->children.emplace_back(node);
  return DB_OK;
}

int db_get_child_field_uint(const db_obj_t* obj, const char* node, const char* field, uint64_t max, uint64_t* value) {
  if (!obj || !node || !field || !value) return DB_ERR_REFUSED;
  // A node has to be opened on the current row first; one that was not gives DB_ERR_REFUSED, which
  // callers can tell from the DB_ERR_BAD_ANSWER of a missing or malformed field.
  if (std::find(obj->children.begin(), obj->children.end(), node) == obj->children.end()) return DB_ERR_REFUSED;
  if (!obj->hasRow) return DB_ERR_NO_RECORD;
  auto n = obj->row.find(node);
  if (n == obj->row.end() || !n->value().is_object()) return DB_ERR_BAD_ANSWER;
  return UintField(n->value().as_object(), field, max, value);
}

// Like the push operations and the callback, this is only noted in the object; nothing is sent
// until db_sub_with_conn.
int db_sub_add_event(db_obj_t* sub_obj, uint32_t event) {
  if (!sub_obj) return DB_ERR_REFUSED;
  sub_obj->events.push_back(event);
  return DB_OK;
}

int db_sub_add_push_op(db_obj_t* sub_obj, uint32_t push_op) {
  if (!sub_obj) return DB_ERR_REFUSED;
  // Operations add up as bits: 1 and then 4 give 5.
  sub_obj->push |= push_op;
  return DB_OK;
}

int db_sub_reg_callback(db_obj_t* sub_obj, db_sub_callback_fn cb, void* ctx) {
  if (!sub_obj || !cb) return DB_ERR_REFUSED;
  sub_obj->cb = cb;
  sub_obj->ctx = ctx;
  return DB_OK;
}

// The request travels over the pool, which must therefore exist, and names the event connection by
// its number; the changes then arrive on that connection and reach the callback through
// db_handle_event.
int db_sub_with_conn(db_conn_t* conn, db_obj_t* sub_obj, uint32_t* sub_id) {
  if (!conn || !sub_obj) return DB_ERR_REFUSED;
  {
    std::lock_guard<std::mutex> lk(g_evMu);
    if (conn->lost) return DB_ERR_UNREACHABLE;
  }
  json::object req = Op("sub");
  req["conn"] = conn->id;
  req["table"] = sub_obj->table;
  json::array events;
  for (uint32_t e : sub_obj->events) events.push_back(e);
  req["events"] = std::move(events);
  req["push"] = sub_obj->push;
  json::object ans;
  uint32_t id = 0;
  if (int code = PoolCall(req, ans, [&id](const json::object& a) { return qodbwrap::HasSubId(a, id); })) return code;
  {
    std::lock_guard<std::mutex> lk(g_evMu);
    // Table, callback and context are copied, so the subscription object may be released
    // afterwards, while whatever ctx points to must stay valid for as long as changes can arrive.
    g_subs[id] = Sub{sub_obj->table, sub_obj->cb, sub_obj->ctx};
  }
  if (sub_id) *sub_id = id;
  return DB_OK;
}

}  // extern "C"
