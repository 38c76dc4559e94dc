// RPC client links over TCP/IPv4 with framed JSON (see gralo_vekt.h).
#include "gralo_vekt.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gralo_mesh.h"
#include "platform/gralo_vekt/answers.h"

// Callers allocate these records and the init functions clear sizeof bytes of them, so a changed
// size would break the agreement between both sides; this stops the build instead.
static_assert(sizeof(VEKT_CONN_ATTR_S) == 128, "attribute record is 128 bytes");
static_assert(sizeof(VEKT_CLIENT_MODULE_CONFIG_S) == 256, "module configuration is 256 bytes");

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// The two init functions write these marks, and later calls refuse a record that lacks its mark.
constexpr uint32_t kAttrMagic = 0x56415452;    // "VATR"
constexpr uint32_t kConfigMagic = 0x56434647;  // "VCFG"
// Used twice for a link: once for the TCP connect and again for sending the connect and client
// frames, so linking can take about 6 seconds in the worst case.
constexpr int kConnectMs = 3000;
constexpr uint32_t kDefaultTimeoutS = 180;
constexpr size_t kReadBudget = 1 << 20;  // bytes read per readiness before other links get their turn

// Stores the code as the calling thread's last mesh error and also returns it, so a caller may
// look at either.
int Fail(int err) {
  MESH_SetErrorNo(err);
  return err;
}

// Goes through unsigned char because a plain char of 0x80 or more could be sign-extended and spoil
// the upper bits. Bytes 10 27 00 00 give 0x2710, which is 10000.
uint32_t Le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

// The length counts the body alone: a body of 300 bytes is preceded by 2C 01 00 00, and 304 bytes
// go out.
std::string Frame(const std::string& body) {
  std::string f(4, '\0');
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(n >> (8 * i));
  return f + body;
}

using gralo_vekt::Pending;

// One TCP link of a connection. The receive buffer is touched only by the epoll callback.
struct Sock {
  int fd = -1;
  bool closed = false;  // guarded by the connection's sendMu
  std::string in;
  // Start of the first unread frame in the buffer. Bytes before it are used up and are erased from
  // time to time, not after each frame.
  size_t off = 0;
};

}  // namespace

struct VektClient;

// linkMu is taken first and held over a whole link attempt; mu and sendMu are taken inside it or
// alone, and never both at once. Keep it so: a sender may hold sendMu until its deadline, and the
// epoll callback needs mu to deliver answers meanwhile.
struct VektConnection {
  uint64_t id = 0;
  std::string ip;
  uint16_t port = 0;
  VEKT_CONN_ATTR_S attr{};
  std::mutex mu;  // guards sock, pending, clients
  // Null while the link is down. Threads copy the pointer under mu and go on using the Sock after
  // the connection has dropped it.
  std::shared_ptr<Sock> sock;
  // Keyed by request id. An entry leaves when its last frame arrives, when the link is lost or
  // when the caller gives up, whichever comes first.
  std::map<uint64_t, std::shared_ptr<Pending>> pending;
  // Outlives the link, so that a relink can announce the same clients again.
  std::vector<VektClient*> clients;
  std::mutex sendMu;  // one frame at a time on the link
  std::mutex linkMu;  // one (re)link at a time

  // Attributes are numbered from 1: number 3 is bit 4 of the mask and element 2 of the values. The
  // mask tells a value set to 0 from one not set.
  uint32_t Attr(uint32_t n, uint32_t dflt) const {
    return (attr.uiSetMask & (1u << (n - 1))) ? attr.auiValue[n - 1] : dflt;
  }
};

struct VektClient {
  uint64_t id = 0;
  std::string name;
  VektConnection* conn = nullptr;
};

namespace {

// Counted over the whole process, so request ids stay distinct across connections and relinks, and
// a late answer cannot match a newer request.
std::atomic<uint64_t> g_nextConn{1}, g_nextClient{1}, g_nextId{1};
std::atomic<VEKT_NOTIFY_PF> g_notify{nullptr};
std::once_flag g_moduleOnce;
std::atomic<bool> g_moduleStarted{false};

// ---- peer-quit notices, delivered on the library's own thread ----

struct Notices {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<VektConnection*> queue;
};
Notices& TheNotices() {
  static auto* n = new Notices;  // the notice thread uses it until the process ends
  return *n;
}

void NoticeLoop() {
  pthread_setname_np(pthread_self(), "vekt-notify");
  Notices& n = TheNotices();
  for (;;) {
    VektConnection* c;
    {
      std::unique_lock<std::mutex> lk(n.mu);
      n.cv.wait(lk, [&] { return !n.queue.empty(); });
      c = n.queue.front();
      n.queue.pop_front();
    }
    // Called with the queue unlocked, so the function may reconnect or block while other threads
    // add notices. The function is read at delivery; with none registered the notice is dropped.
    if (VEKT_NOTIFY_PF fn = g_notify.load()) fn(c);
  }
}

void Notice(VektConnection* c) {
  Notices& n = TheNotices();
  std::lock_guard<std::mutex> lk(n.mu);
  n.queue.push_back(c);
  n.cv.notify_one();
}

// ---- sockets ----

// A connected non-blocking TCP socket, or the negative error.
int TcpConnect(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return -VEKT_ERR_INVALID;
  // Non-blocking, so that connect returns at once and the wait below can be bounded by kConnectMs.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -errno;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // An interrupted connect carries on in the background, so EINTR is waited for just like
    // EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) {
      int e = errno;
      ::close(fd);
      return -e;
    }
    pollfd p{fd, POLLOUT, 0};
    auto deadline = Clock::now() + std::chrono::milliseconds(kConnectMs);
    for (;;) {
      // Worked out anew on each turn, so that interrupted polls do not lengthen the total wait.
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) {
        ::close(fd);
        return -VEKT_ERR_TIMEOUT;
      }
      int r = ::poll(&p, 1, left);
      if (r > 0) break;
      if (r < 0 && errno != EINTR) {
        int e = errno;
        ::close(fd);
        return -e;
      }
    }
    // A socket also turns writable when the connect has failed; SO_ERROR tells which of the two
    // happened.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -(err ? err : errno);
    }
  }
  return fd;
}

// Writes all of data before the deadline: 0, VEKT_ERR_TIMEOUT or VEKT_ERR_LOST.
int WriteAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the process.
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return VEKT_ERR_TIMEOUT;
      // Waits in slices of at most a second: with 2500 ms left that is up to 1000, 1000 and 500,
      // with a new send attempt after each.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      continue;
    }
    return VEKT_ERR_LOST;
  }
  return 0;
}

// Sends one frame on the link; a frame cut short shuts the socket down, so the stream never gets out
// of step (the epoll callback then closes the link).
int SendFrame(VektConnection& c, const std::shared_ptr<Sock>& s, const std::string& body, Clock::time_point deadline) {
  // Held for the whole write, so frames of different threads cannot mix. Lose closes the
  // descriptor under the same lock, so the number cannot pass to another socket in the middle of a
  // frame.
  std::lock_guard<std::mutex> lk(c.sendMu);
  if (s->closed) return VEKT_ERR_LOST;
  int rc = WriteAll(s->fd, Frame(body), deadline);
  if (rc != 0) ::shutdown(s->fd, SHUT_RDWR);
  return rc;
}

// Lists only the attributes that were set, under their numbers. Connection 7 with attribute 3 at
// 50 and no other gives {"op":"connect","conn":7,"attrs":{"3":50}}.
std::string ConnectBody(const VektConnection& c) {
  std::string b = "{\"op\":\"connect\",\"conn\":";
  b += std::to_string(c.id);
  b += ",\"attrs\":{";
  bool first = true;
  for (uint32_t n = 1; n <= 16; ++n) {
    if (!(c.attr.uiSetMask & (1u << (n - 1)))) continue;
    if (!first) b += ',';
    first = false;
    b += '"';
    b += std::to_string(n);
    b += "\":";
    b += std::to_string(c.attr.auiValue[n - 1]);
  }
  return b + "}}";
}

// The name goes through the JSON serializer, so quotes or control characters in it cannot break
// the frame.
std::string ClientBody(const VektClient& k) {
  return "{\"op\":\"client\",\"client\":" + std::to_string(k.id) + ",\"name\":" + json::serialize(json::string(k.name)) +
         "}";
}

// Closes the link: fails its waiting requests (with err: 104 lost, 71 a protocol error), removes the socket and delivers the peer-quit notice.
// Runs on the thread carrying the epoll callback.
void Lose(VektConnection& c, const std::shared_ptr<Sock>& s, int err) {
  {
    std::lock_guard<std::mutex> lk(c.mu);
    // Only the call that still finds this Sock in place goes on, so a link is closed and announced
    // once, and a newer link is left alone.
    if (c.sock != s) return;
    c.sock.reset();
    for (auto& [id, p] : c.pending) {
      p->err = err;
      p->done = true;
      p->cv.notify_all();
    }
    // The waiting callers keep their own reference to the Pending, so dropping the map's is
    // enough.
    c.pending.clear();
  }
  ::shutdown(s->fd, SHUT_RDWR);  // a sender waiting for room gives up at once
  {
    std::lock_guard<std::mutex> lk(c.sendMu);
    // Set before the close and under sendMu: a thread that copied the Sock earlier sees it and
    // does not write to a number that may have been reused.
    s->closed = true;
    MESH_Close(s->fd);
  }
  // Comes last, with no lock held and the socket already removed, so a VEKT_Reconnect from the
  // notify function finds the link down and builds a new one.
  Notice(&c);
}

// The parser yields an unsigned value only above the signed 64-bit range, so lo needs no test
// there. A number written as 5.0 is a double and is refused.
bool IsInt(const json::value& v, int64_t lo, int64_t hi) {
  if (v.is_int64()) return v.as_int64() >= lo && v.as_int64() <= hi;
  if (v.is_uint64()) return hi >= 0 && v.as_uint64() <= static_cast<uint64_t>(hi);
  return false;
}

int64_t AsInt(const json::value& v) { return v.is_int64() ? v.as_int64() : static_cast<int64_t>(v.as_uint64()); }

// Type rules of the members of a server frame; false: a protocol error.
bool WellTyped(const std::string& op, const json::object& o) {
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min(), kI64Max = std::numeric_limits<int64_t>::max();
  // A missing or null member passes; a rule applies only to a value that is present.
  auto ok = [&](const char* key, auto check) {
    const json::value* v = o.if_contains(key);
    return !v || v->is_null() || check(*v);
  };
  auto text = [](const json::value& v) { return v.is_string(); };
  auto i32 = [](const json::value& v) { return IsInt(v, INT32_MIN, INT32_MAX); };
  auto u32 = [](const json::value& v) { return IsInt(v, 0, UINT32_MAX); };
  auto i64 = [&](const json::value& v) { return IsInt(v, kI64Min, kI64Max); };
  const json::value* id = o.if_contains("id");
  // The id is the one member that must be there, since without it the frame belongs to no request.
  // It is limited to the signed range so that AsInt can take it later.
  if (!id || !IsInt(*id, 0, kI64Max)) return false;
  if (op == "reglist_rsp") return ok("text", text);
  if (op == "chunk") return ok("data", text);
  if (op != "result") return false;
  // One element that is not a 64-bit integer fails the whole frame; an empty array passes.
  auto arr = [&](const json::value& v) {
    if (!v.is_array()) return false;
    for (auto& e : v.as_array())
      if (!i64(e)) return false;
    return true;
  };
  return ok("ok", [](const json::value& v) { return v.is_bool(); }) && ok("errno", u32) && ok("getDataResult", text) &&
         ok("filePath", text) && ok("fileState", i32) && ok("fileTypeBitMap", i64) &&
         ok("deleteExportFileFlag", i64) && ok("deleteUploadFileFlag", i64) && ok("fileTypeSizeLimit", arr) &&
         ok("fileTypeSizeLimit_len", u32);
}

// One frame from the server; false: a protocol error.
bool Dispatch(VektConnection& c, std::string_view body) {
  gralo_vekt::ServerFrame f;
  if (!gralo_vekt::DecodeFrame(body, f)) return false;
  // Taken only after parsing, so a large frame does not hold up callers that are registering
  // requests.
  std::lock_guard<std::mutex> lk(c.mu);
  auto it = c.pending.find(f.id);
  if (it == c.pending.end()) return true;  // unknown or expired: dropped
  Pending& p = *it->second;
  // A chunk leaves the entry in place for the frames to follow; only the last frame wakes the
  // caller and removes it.
  if (gralo_vekt::AddToAnswer(p, f)) {
    p.done = true;
    p.cv.notify_all();
    c.pending.erase(it);
  }
  return true;
}

// The callback of every link socket, carried by the thread waiting on the attribute record's set.
int OnEvent(int fd, uint32_t events, void* ctx) {
  auto* c = static_cast<VektConnection*>(ctx);
  std::shared_ptr<Sock> s;
  {
    std::lock_guard<std::mutex> lk(c->mu);
    s = c->sock;
  }
  if (!s || s->fd != fd) return 0;  // a record of a link closed meanwhile
  const uint32_t maxFrame = c->Attr(VEKT_ATTR_MAX_FRAME, VEKT_DEFAULT_MAX_FRAME);
  size_t got = 0;
  bool lost = false, drained = false;
  char buf[65536];
  // Tested before each read, so one call can pass the budget by nearly a whole buffer of 64 KiB.
  // What is left unread makes the set report the socket again.
  while (got < kReadBudget) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      s->in.append(buf, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      drained = true;
    } else {
      lost = true;  // end of file, reset or another error
    }
    // Whole frames first: what the server sent before it went away still counts.
    for (;;) {
      std::string_view body;
      const int next = gralo_vekt::NextFrame(s->in, s->off, maxFrame, body);
      if (next == 0) break;
      if (next < 0 || !Dispatch(*c, body)) {
        Lose(*c, s, VEKT_ERR_PROTOCOL);
        return 0;
      }
    }
    // Used bytes are erased when nothing follows them or when they exceed 1 MiB. Erasing after
    // every frame would move the rest of the buffer each time.
    if (s->off > 0 && (s->off == s->in.size() || s->off > (1u << 20))) {
      s->in.erase(0, s->off);
      s->off = 0;
    }
    if (lost || drained) break;
  }
  // A hang-up counts only once the socket is drained; if the budget ended the loop, unread answers
  // may remain and the next event takes them.
  if (lost || (drained && (events & MESH_EPOLLHUP))) Lose(*c, s, VEKT_ERR_LOST);
  return 0;
}

int AddToSet(VektConnection& c, int fd) {
  MESH_EPOLL_EVENT_S rec;
  std::memset(&rec, 0, sizeof rec);
  rec.uiEvents = MESH_EPOLLIN | MESH_EPOLLHUP;
  rec.pfCallback = &OnEvent;
  // The context is the connection, which outlasts its links; OnEvent compares descriptors to find
  // out whether the event belongs to the present one.
  rec.pContext = &c;
  rec.iFd = fd;
  return MESH_EpollCtl(c.attr.iEpollFd, MESH_EPOLL_CTL_ADD, fd, &rec) == 0 ? 0 : MESH_GetErrorNo();
}

// Links the connection (it is down): connect, connect frame, client frames, then the epoll set.
int Link(VektConnection& c) {
  int fd = TcpConnect(c.ip, c.port);
  // TcpConnect returns errors negated to keep them apart from descriptors; callers of this
  // function get them positive.
  if (fd < 0) return -fd;
  auto s = std::make_shared<Sock>();
  s->fd = fd;
  std::vector<VektClient*> clients;
  {
    std::lock_guard<std::mutex> lk(c.mu);
    // Copied, so that mu is free while the client frames are being sent.
    clients = c.clients;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(kConnectMs);
  // Sent before the socket is published in c.sock, so no request can get ahead of the connect
  // frame.
  int rc = SendFrame(c, s, ConnectBody(c), deadline);
  for (size_t i = 0; rc == 0 && i < clients.size(); ++i) rc = SendFrame(c, s, ClientBody(*clients[i]), deadline);
  if (rc == 0) {
    std::lock_guard<std::mutex> lk(c.mu);
    // Published before the descriptor joins the epoll set, because OnEvent ignores events for a
    // socket that is not the connection's.
    c.sock = s;
  }
  if (rc == 0) rc = AddToSet(c, fd);
  if (rc != 0) {
    {
      std::lock_guard<std::mutex> lk(c.mu);
      if (c.sock == s) c.sock.reset();
    }
    std::lock_guard<std::mutex> lk(c.sendMu);
    s->closed = true;
    ::close(fd);
    return rc == VEKT_ERR_TIMEOUT ? VEKT_ERR_TIMEOUT : rc;
  }
  return 0;
}

// "gralo_mesh://peer:ipv4:<ip>:<port>".
bool ParseUrl(const char* url, std::string& ip, uint16_t& port) {
  static const std::string kPrefix = "gralo_mesh://peer:ipv4:";
  if (!url) return false;
  std::string u(url);
  if (u.rfind(kPrefix, 0) != 0) return false;
  std::string rest = u.substr(kPrefix.size());
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  ip = rest.substr(0, colon);
  std::string p = rest.substr(colon + 1);
  in_addr a;
  // At most five digits keeps n at 99999 or below, so the sum cannot overflow and the range test
  // after the loop is enough: "65536" is refused, "00080" gives 80.
  if (::inet_pton(AF_INET, ip.c_str(), &a) != 1 || p.empty() || p.size() > 5) return false;
  unsigned long n = 0;
  for (char ch : p) {
    if (ch < '0' || ch > '9') return false;
    n = n * 10 + static_cast<unsigned long>(ch - '0');
  }
  if (n == 0 || n > 65535) return false;
  port = static_cast<uint16_t>(n);
  return true;
}

// Copies NUL bytes inside the text as they are and adds one at the end. An empty text still gets a
// block of one byte, so the caller can tell it from a missing one, which is null.
char* CopyText(VEKT_ALLOC_PF alloc, const char* p, size_t n) {
  auto* out = static_cast<char*>(alloc(n + 1));
  if (!out) return nullptr;
  if (n) std::memcpy(out, p, n);
  out[n] = '\0';
  return out;
}

int64_t IntOr0(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && (v->is_int64() || v->is_uint64()) ? AsInt(*v) : 0;
}

}  // namespace

int gralo_vekt::FillAnswer(Pending& p, VEKT_ALLOC_PF alloc, VEKT_ANSWER_S* a) {
  // Cleared first, so that on ENOMEM the pointers not yet filled are null and the caller can
  // release whatever is there.
  std::memset(a, 0, sizeof *a);
  if (!p.isResult) {
    if (p.hasText && !(a->pText = CopyText(alloc, p.text.data(), p.text.size()))) return ENOMEM;
    return 0;
  }
  const json::object& o = p.result;
  const json::value* ok = o.if_contains("ok");
  a->uiOk = ok && ok->is_bool() && ok->as_bool() ? 1 : 0;
  a->uiErrno = static_cast<uint32_t>(IntOr0(o, "errno"));
  const json::value* data = o.if_contains("getDataResult");
  // Streamed pieces come first and the result's own text last: chunks "ab" and "cd" with a
  // getDataResult of "ef" give "abcdef". The join changes p.chunks, so an answer can be filled
  // only once.
  if (p.chunked || (data && data->is_string())) {
    if (data && data->is_string()) p.chunks.append(data->as_string().data(), data->as_string().size());
    if (!(a->pText = CopyText(alloc, p.chunks.data(), p.chunks.size()))) return ENOMEM;
  }
  if (const json::value* f = o.if_contains("filePath"); f && f->is_string()) {
    if (!(a->pFilePath = CopyText(alloc, f->as_string().data(), f->as_string().size()))) return ENOMEM;
  }
  a->iFileState = static_cast<int32_t>(IntOr0(o, "fileState"));
  a->llFileTypeBitMap = IntOr0(o, "fileTypeBitMap");
  a->llDeleteExportFileFlag = IntOr0(o, "deleteExportFileFlag");
  a->llDeleteUploadFileFlag = IntOr0(o, "deleteUploadFileFlag");
  if (const json::value* l = o.if_contains("fileTypeSizeLimit"); l && l->is_array()) {
    const json::array& arr = l->as_array();
    a->uiSizeLimitLen = static_cast<uint32_t>(arr.size());
    // The extra byte keeps the request above zero for an empty array, so null can only mean that
    // memory ran out. Three limits ask for 25 bytes.
    a->pSizeLimit = static_cast<int64_t*>(alloc(arr.size() * sizeof(int64_t) + 1));
    if (!a->pSizeLimit) return ENOMEM;
    for (size_t i = 0; i < arr.size(); ++i) a->pSizeLimit[i] = AsInt(arr[i]);
  } else {
    a->uiSizeLimitLen = static_cast<uint32_t>(IntOr0(o, "fileTypeSizeLimit_len"));
  }
  return 0;
}

// off moves only when a body is returned. The body points into in, so it must be used before in is
// appended to or erased.
int gralo_vekt::NextFrame(const std::string& in, size_t& off, uint32_t maxFrame, std::string_view& body) {
  if (in.size() - off < 4) return 0;
  const uint32_t len = Le32(in.data() + off);
  if (len == 0 || len > maxFrame) return -1;
  // Written as a subtraction so that a large length cannot wrap. With off at 10 and a length of 6,
  // the buffer must hold 20 bytes, and off then becomes 20.
  if (in.size() - off - 4 < len) return 0;
  body = std::string_view(in.data() + off + 4, len);
  off += 4 + size_t{len};
  return 1;
}

bool gralo_vekt::DecodeFrame(std::string_view body, ServerFrame& f) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return false;
  json::object& o = v.as_object();
  const json::value* opv = o.if_contains("op");
  if (!opv || !opv->is_string()) return false;
  f.op = std::string(opv->as_string());
  // Must come before the id is read: it ensures that the member exists and is an integer.
  if (!WellTyped(f.op, o)) return false;
  f.id = static_cast<uint64_t>(AsInt(o.at("id")));
  f.o = std::move(o);
  return true;
}

bool gralo_vekt::AddToAnswer(Pending& p, ServerFrame& f) {
  if (f.op == "chunk") {
    if (const json::value* d = f.o.if_contains("data"); d && d->is_string()) {
      p.chunks.append(d->as_string().data(), d->as_string().size());
      // Set even for an empty piece, so the answer's text is then empty and not null.
      p.chunked = true;
    }
    return false;
  }
  if (f.op == "reglist_rsp") {
    if (const json::value* t = f.o.if_contains("text"); t && t->is_string()) {
      p.hasText = true;
      p.text.assign(t->as_string().data(), t->as_string().size());
    }
  } else {
    p.isResult = true;
    p.result = std::move(f.o);
  }
  // A list frame without a text also completes the answer; hasText stays false and the caller gets
  // a null text.
  return true;
}

extern "C" {

int VEKT_RegisterPeerQuitNotifyFunc(uint32_t type, VEKT_NOTIFY_PF fn) {
  if (type != VEKT_NOTIFY_PEER_QUIT) return VEKT_ERR_INVALID;
  // May be called before or after the module starts, and a null function turns delivery off.
  g_notify.store(fn);
  return 0;
}

int VEKT_InitClientModuleConfig(VEKT_CLIENT_MODULE_CONFIG_S* cfg) {
  if (!cfg) return VEKT_ERR_INVALID;
  std::memset(cfg, 0, sizeof *cfg);
  std::memcpy(cfg->aucData, &kConfigMagic, sizeof kConfigMagic);
  return 0;
}

int VEKT_ClientModuleInit(const VEKT_CLIENT_MODULE_CONFIG_S* cfg) {
  uint32_t magic = 0;
  if (!cfg) return VEKT_ERR_INVALID;
  std::memcpy(&magic, cfg->aucData, sizeof magic);
  if (magic != kConfigMagic) return VEKT_ERR_INVALID;
  // Repeated calls succeed without starting a second notice thread.
  std::call_once(g_moduleOnce, [] {
    std::thread(NoticeLoop).detach();
    g_moduleStarted.store(true);
  });
  return 0;
}

int VEKT_InitConnectionAttr(VEKT_CONN_ATTR_S* attr) {
  if (!attr) return VEKT_ERR_INVALID;
  std::memset(attr, 0, sizeof *attr);
  attr->uiMagic = kAttrMagic;
  // VEKT_Connect refuses a negative descriptor, so the caller has to name an epoll set first.
  attr->iEpollFd = -1;
  return 0;
}

int VEKT_ConnectionAttrSetEpollFd(int32_t epfd, VEKT_CONN_ATTR_S* attr) {
  if (!attr || attr->uiMagic != kAttrMagic || epfd < 0) return VEKT_ERR_INVALID;
  attr->iEpollFd = epfd;
  return 0;
}

int VEKT_SetConnAttr(VEKT_CONN_ATTR_S* attr, uint32_t attrNo, const void* value, uint32_t size) {
  if (!attr || attr->uiMagic != kAttrMagic || attrNo < 1 || attrNo > 16 || !value || size != 4)
    return VEKT_ERR_INVALID;
  std::memcpy(&attr->auiValue[attrNo - 1], value, 4);
  // Attribute 5 goes to element 4 and sets bit 16 of the mask.
  attr->uiSetMask |= 1u << (attrNo - 1);
  return 0;
}

int VEKT_Connect(const char* url, const VEKT_CONN_ATTR_S* attr, VEKT_CONNECT* conn) {
  if (!g_moduleStarted.load() || !attr || attr->uiMagic != kAttrMagic || attr->iEpollFd < 0 || !conn)
    return Fail(VEKT_ERR_INVALID);
  std::string ip;
  uint16_t port = 0;
  if (!ParseUrl(url, ip, port)) return Fail(VEKT_ERR_INVALID);
  auto* c = new VektConnection;  // handles live as long as the process
  c->ip = ip;
  c->port = port;
  // A copy, so later changes to the caller's record do not affect this connection or its relinks.
  c->attr = *attr;
  c->id = g_nextConn.fetch_add(1);
  int rc;
  {
    std::lock_guard<std::mutex> lk(c->linkMu);
    rc = Link(*c);
  }
  if (rc != 0) {
    // Link fails before the socket has joined the epoll set, so no callback can still hold this
    // pointer.
    delete c;
    return Fail(rc);
  }
  *conn = c;
  return 0;
}

int VEKT_CreateClient(const char* name, VEKT_CONNECT conn, uint32_t flags, VEKT_CLIENT* client) {
  if (!name || !conn || !client || flags != 0) return Fail(VEKT_ERR_INVALID);
  auto* k = new VektClient;
  k->id = g_nextClient.fetch_add(1);
  k->name = name;
  k->conn = conn;
  std::shared_ptr<Sock> s;
  {
    std::lock_guard<std::mutex> lk(conn->mu);
    conn->clients.push_back(k);
    s = conn->sock;
  }
  // A link that is down sends the client frame when it is relinked.
  if (s) SendFrame(*conn, s, ClientBody(*k), Clock::now() + std::chrono::milliseconds(kConnectMs));
  *client = k;
  return 0;
}

int VEKT_Reconnect(VEKT_CONNECT conn) {
  if (!conn) return Fail(VEKT_ERR_INVALID);
  std::lock_guard<std::mutex> lk(conn->linkMu);
  {
    std::lock_guard<std::mutex> l2(conn->mu);
    // Of two threads reconnecting at once, the second waits for linkMu and then finds the link up,
    // so only one link is made.
    if (conn->sock) return 0;
  }
  int rc = Link(*conn);
  return rc == 0 ? 0 : Fail(rc);
}

int VEKT_Invoke(VEKT_CLIENT client, const char* op, uint32_t timeoutS, const char* members, VEKT_ALLOC_PF alloc,
                VEKT_ANSWER_S* answer) {
  if (!client || !op || !alloc || !answer) return VEKT_ERR_INVALID;
  VektConnection& c = *client->conn;
  const uint64_t id = g_nextId.fetch_add(1);
  std::string body = "{\"op\":" + json::serialize(json::string(op)) + ",\"id\":" + std::to_string(id) +
                     ",\"client\":" + std::to_string(client->id) + ",\"timeout\":" + std::to_string(timeoutS);
  if (members && *members) {
    body += ',';
    // Spliced in as it stands: the caller passes JSON members without the outer braces, such as
    // "a":1,"b":2.
    body += members;
  }
  body += '}';
  if (body.size() > c.Attr(VEKT_ATTR_MAX_REQUEST, VEKT_DEFAULT_MAX_REQUEST)) return VEKT_ERR_TOO_LONG;
  // One deadline for sending and waiting together; a timeout of 0 takes the default.
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutS ? timeoutS : kDefaultTimeoutS);
  auto p = std::make_shared<Pending>();
  std::shared_ptr<Sock> s;
  {
    std::lock_guard<std::mutex> lk(c.mu);
    if (!c.sock) return VEKT_ERR_NOT_CONNECTED;
    s = c.sock;
    // Registered before the frame goes out, since the answer can arrive before SendFrame returns
    // and would otherwise be dropped as unknown.
    c.pending[id] = p;
  }
  int rc = SendFrame(c, s, body, deadline);
  std::unique_lock<std::mutex> lk(c.mu);
  if (rc == 0) {
    while (!p->done && p->cv.wait_until(lk, deadline) != std::cv_status::timeout) {
    }
    if (!p->done) rc = VEKT_ERR_TIMEOUT;
  }
  // Looks at done even after a failed send or a timeout: an answer or a link error recorded
  // meanwhile takes precedence over rc.
  if (!p->done) {
    c.pending.erase(id);  // a late answer is dropped
    return rc;
  }
  // Once done is set the entry is out of the map and no other thread changes it, so the caller's
  // allocator can run without the lock.
  lk.unlock();
  if (p->err) return p->err;
  return gralo_vekt::FillAnswer(*p, alloc, answer);
}

}  // extern "C"
