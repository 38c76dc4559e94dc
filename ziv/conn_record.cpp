#include "ziv/conn_record.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "ziv/core/logs/logs.h"
#include "ziv/core/utils/utils.h"
#include "ziv/server/http2/http2.h"

namespace ziv {

namespace logs = ziv::core::logs;
namespace utils = ziv::core::utils;
namespace http = ziv::core::http;

namespace {

// One record per open connection. Its fields change under the table's lock and its own; the request
// path of an HTTP/1.1 connection reads and counts under its own lock alone (see Known), so the
// connections served on different threads write no line in common.
struct ipManager {
  std::mutex mu;
  ServerConn* conn = nullptr;
  int64_t reqCount = 0;
  std::string sessionId;
  bool h2 = false;  // bound through its streams, which count instead of the connection
  // While the record counts for its session: that session's count of bound connections. Only a
  // record in the table is ever bound, so a record that left it (closed, or replaced by a connection
  // of the same key) keeps none.
  const std::atomic<int64_t>* boundCount = nullptr;
};
using RecordPtr = std::shared_ptr<struct ipManager>;

struct sessionLimit {
  // Open connections per client IP; an address leaves the map with its last connection.
  std::unordered_map<std::string, int64_t> ipManager;
  std::unordered_map<std::string, RecordPtr> sessionManager;
  // Connections bound to each session (HTTP/1.1 records and running HTTP/2 streams), kept as they
  // change so that a request never counts the table; and the session of each running stream. The
  // counts change under the lock; a record bound to a session reads its count without it.
  std::unordered_map<std::string, std::atomic<int64_t>> bound;
  std::unordered_map<ziv::server::http2::Http2StreamConn*, std::string> streamBinding;
  // The records in the table by the session they name, so that a session's end finds its connections
  // without reading every record (a burst of ended sessions with thousands of connections open would
  // otherwise hold the lock that every new connection takes).
  std::unordered_map<std::string, std::vector<struct ipManager*>> bySession;
  std::mutex lock;
  const int64_t ipLimit = kIpConnLimit;
};

// What a listener's connection keeps for its life: its identity, and its record from the moment the
// record is made (before the connection is served; only its own requests read it after that).
struct Known {
  ConnIdentity id;
  mutable RecordPtr rec;
};

sessionLimit& Table() {
  static auto* t = new sessionLimit;
  return *t;
}

size_t CountBound(sessionLimit& t, const std::string& id) {
  auto it = t.bound.find(id);
  return it == t.bound.end() ? 0 : static_cast<size_t>(it->second.load(std::memory_order_relaxed));
}

void Unbind(sessionLimit& t, const std::string& id) {
  if (id.empty()) return;
  auto it = t.bound.find(id);
  if (it != t.bound.end() && it->second.fetch_sub(1, std::memory_order_relaxed) <= 1) t.bound.erase(it);
}

void Bind(sessionLimit& t, const std::string& id) { t.bound[id].fetch_add(1, std::memory_order_relaxed); }

// What a record counts for its session: an HTTP/1.1 connection itself; an HTTP/2 connection nothing
// (its running streams count). Under the table's lock and the record's.
void UnbindRecord(sessionLimit& t, struct ipManager& rec) {
  if (!rec.h2) Unbind(t, rec.sessionId);
  rec.boundCount = nullptr;
}

// The record's pointer to its session's count, after its session or kind changed (both locks held).
void PointAtCount(sessionLimit& t, struct ipManager& rec) {
  rec.boundCount = nullptr;
  if (rec.h2 || rec.sessionId.empty()) return;
  if (auto it = t.bound.find(rec.sessionId); it != t.bound.end()) rec.boundCount = &it->second;
}

void UnindexRecord(sessionLimit& t, struct ipManager& rec) {
  if (rec.sessionId.empty()) return;
  auto it = t.bySession.find(rec.sessionId);
  if (it == t.bySession.end()) return;
  auto& recs = it->second;
  if (auto at = std::find(recs.begin(), recs.end(), &rec); at != recs.end()) {
    *at = recs.back();
    recs.pop_back();
  }
  if (recs.empty()) t.bySession.erase(it);
}

// A record of the table names another session (or none, when id is empty). Both locks held.
void RenameRecord(sessionLimit& t, struct ipManager& rec, const std::string& id) {
  UnindexRecord(t, rec);
  rec.sessionId = id;
  if (!id.empty()) t.bySession[id].push_back(&rec);
}

// Takes a record out of use as it leaves the table: it counts for no session and its connection's
// requests go by the table.
void RetireRecord(sessionLimit& t, struct ipManager& rec) {
  std::lock_guard<std::mutex> rk(rec.mu);
  UnbindRecord(t, rec);
  UnindexRecord(t, rec);
}

void DropStreamUnitLocked(sessionLimit& t, const std::string& id) { Unbind(t, id); }

// c as a T when its kind check says it is one, or null (a cast that fails walks the whole class tree:
// most requests are neither streams nor anything but the server's own connections).
template <class T, class C>
auto* KindOf(C* c, bool (http::Conn::*is)() const) {
  using S = std::conditional_t<std::is_const_v<C>, const T, T>;
  return c && (c->*is)() ? static_cast<S*>(c) : nullptr;
}

// The HTTP/2 stream c is, or null.
template <class C>
auto* StreamOf(C* c) {
  return KindOf<ziv::server::http2::Http2StreamConn>(c, &http::Conn::IsStream);
}

// The connection of the server's listeners c is, or null.
template <class C>
auto* ServerConnOf(C* c) {
  return KindOf<ServerConn>(c, &http::Conn::IsServerConn);
}

}  // namespace

ConnIdentity ParseConnIdentity(std::string_view name) {
  ConnIdentity id;
  std::string_view f[5];
  size_t nf = 0, start = 0;
  for (;;) {
    size_t p = name.find('#', start);
    if (nf == 5) return id;  // more than five fields
    if (p == std::string_view::npos) {
      f[nf++] = name.substr(start);
      break;
    }
    f[nf++] = name.substr(start, p - start);
    start = p + 1;
  }
  if (nf != 5) return id;
  std::string_view ip = f[0];
  if (auto slash = ip.rfind('/'); slash != std::string_view::npos) ip = ip.substr(slash + 1);
  id.clientIp = std::string(ip);
  id.clientPort = std::string(f[1]);
  id.vpnId = std::string(f[2]);
  id.devIp = std::string(f[3]);
  id.devPort = std::string(f[4]);
  id.ok = true;
  id.key = id.devIp + ":" + id.devPort + "-" + id.clientIp + ":" + id.clientPort;
  return id;
}

namespace {
auto MakeKnown(const ServerConn& c) {
  return [&c] { return std::make_shared<Known>(Known{ParseConnIdentity(c.IdentityName()), nullptr}); };
}
const Known& KnownOf(const ServerConn& c) { return c.DerivedRef<Known>(MakeKnown(c)); }
}  // namespace

const ConnIdentity* KeptIdentityOf(const http::Conn& c) {
  if (auto* sc = ServerConnOf(&c)) return &KnownOf(*sc).id;
  // An HTTP/2 stream is known by the TLS connection that carries it.
  if (auto* h2 = StreamOf(&c)) {
    if (http::Conn* shared = h2->Shared()) return KeptIdentityOf(*shared);
  }
  return nullptr;
}

ConnIdentity IdentifyConn(const http::Conn& c) {
  const ConnIdentity* kept = KeptIdentityOf(c);
  return kept ? *kept : ParseConnIdentity(c.PeerName());
}

void GetIpFromConn(const http::Conn& c, std::string& key, std::string& clientIp) {
  ConnIdentity id = IdentifyConn(c);
  key = id.Key();
  clientIp = id.clientIp;
}

void GetClientIp(const http::Request& r, std::string& ip, std::string& port, std::string& vpn) {
  ip.clear(), port.clear(), vpn.clear();
  if (!r.Conn) return;
  ConnIdentity id = IdentifyConn(*r.Conn);
  ip = id.clientIp, port = id.clientPort, vpn = id.vpnId;
}

void GetRemoteIP(const http::Request& r, std::string& ip, std::string& port) {
  ip.clear(), port.clear();
  if (!r.Conn) return;
  ConnIdentity id = IdentifyConn(*r.Conn);
  ip = id.devIp, port = id.devPort;
}

void ConnRecord(ServerConn* c) {
  if (!c) return;
  std::string key, ip;
  GetIpFromConn(*c, key, ip);
  auto& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  int64_t n = ++t.ipManager[ip];
  if (n > t.ipLimit) {
    logs::Error("ip %s beyond limit, close the socket", ip);
    if (!c->Shutdown()) logs::Error("close conn fail");
    return;
  }
  auto& rec = t.sessionManager[key];
  if (rec) RetireRecord(t, *rec);
  rec = std::make_shared<struct ipManager>();
  rec->conn = c;
  KnownOf(*c).rec = rec;
}

void ConnClose(ServerConn* c) {
  if (!c) return;
  std::string key, ip;
  GetIpFromConn(*c, key, ip);
  auto& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  if (auto n = t.ipManager.find(ip); n != t.ipManager.end() && --n->second <= 0) t.ipManager.erase(n);
  // A connection of the same name that came later has taken the record's place: that one stays.
  if (auto it = t.sessionManager.find(key); it != t.sessionManager.end() && it->second->conn == c) {
    RetireRecord(t, *it->second);
    t.sessionManager.erase(it);
  }
}

SessionLimitAction BindConnToSession(const http::Request& r, const std::string& sessionId, bool loggedIn) {
  return BindConnToSession(r, r.Conn ? IdentifyConn(*r.Conn) : ConnIdentity{}, sessionId, loggedIn);
}

namespace {

// What the per-session limit asks, with n connections bound to the session and reqCount the
// connection's requests so far (this one included).
SessionLimitAction LimitAction(size_t n, int64_t reqCount, const std::string& sessionId, bool loggedIn) {
  if (n <= static_cast<size_t>(kSessionConnLimit)) return SessionLimitAction::kNone;
  if (!loggedIn) {
    logs::Error("before login beyond limit sessionId is %s conn Num is %d", utils::Anonymize(sessionId), ConnRecordCount());
    return SessionLimitAction::kExpireSession;
  }
  if (reqCount == 1) {
    logs::Debug("after logined beyond limit sessionId is %s", utils::Anonymize(sessionId));
    return SessionLimitAction::kCloseAfterResponse;
  }
  return SessionLimitAction::kNone;
}

// The next request of an HTTP/1.1 connection whose record is already bound to the session: counted
// under the record's own lock, with the session's count read as it stands. Nothing when the binding
// must change (or the record is gone): the table decides then.
std::optional<SessionLimitAction> BindAgain(const ServerConn& c, const std::string& sessionId, bool loggedIn) {
  struct ipManager* rec = KnownOf(c).rec.get();
  if (!rec) return std::nullopt;
  int64_t reqCount = 0;
  size_t n = 0;
  {
    std::lock_guard<std::mutex> rk(rec->mu);
    if (!rec->boundCount || rec->sessionId != sessionId) return std::nullopt;
    reqCount = ++rec->reqCount;
    n = static_cast<size_t>(rec->boundCount->load(std::memory_order_relaxed));
  }
  return LimitAction(n, reqCount, sessionId, loggedIn);
}

}  // namespace

SessionLimitAction BindConnToSession(const http::Request& r, const ConnIdentity& id, const std::string& sessionId,
                                     bool loggedIn) {
  auto* stream = StreamOf(r.Conn);
  if (auto* sc = stream ? nullptr : ServerConnOf(r.Conn)) {
    if (auto a = BindAgain(*sc, sessionId, loggedIn)) return *a;
  }
  return BindConnToSession(id, sessionId, loggedIn, stream);
}

SessionLimitAction BindConnToSession(const ConnIdentity& id, const std::string& sessionId, bool loggedIn) {
  return BindConnToSession(id, sessionId, loggedIn, nullptr);
}

SessionLimitAction BindConnToSession(const ConnIdentity& id, const std::string& sessionId, bool loggedIn,
                                     ziv::server::http2::Http2StreamConn* stream) {
  // Without five fields the key formed from the empty values (":-:") names no record.
  static const std::string kNoFields(":-:");
  const std::string& key = id.ok ? id.Key() : kNoFields;
  auto& t = Table();
  int64_t reqCount = 0;
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lk(t.lock);
    auto it = t.sessionManager.find(key);
    if (it == t.sessionManager.end()) {
      logs::Error("socket ip is different from request ip %s", key);
      return SessionLimitAction::kNone;
    }
    struct ipManager& rec = *it->second;
    std::lock_guard<std::mutex> rk(rec.mu);
    if (stream && !rec.h2) {
      UnbindRecord(t, rec);  // from now on its streams count
      rec.h2 = true;
      RenameRecord(t, rec, {});
    }
    if (rec.sessionId != sessionId) {
      UnbindRecord(t, rec);
      RenameRecord(t, rec, sessionId);
      if (!rec.h2) Bind(t, sessionId);
      PointAtCount(t, rec);
    }
    reqCount = ++rec.reqCount;
    if (stream) {
      // The stream counts for the session until its handler returns.
      auto [b, fresh] = t.streamBinding.try_emplace(stream, sessionId);
      if (fresh) {
        Bind(t, sessionId);
        stream->AtEnd([stream] {
          auto& tt = Table();
          std::lock_guard<std::mutex> lk(tt.lock);
          auto bi = tt.streamBinding.find(stream);
          if (bi == tt.streamBinding.end()) return;
          DropStreamUnitLocked(tt, bi->second);
          tt.streamBinding.erase(bi);
        });
      } else if (b->second != sessionId) {
        DropStreamUnitLocked(t, b->second);
        b->second = sessionId;
        Bind(t, sessionId);
      }
      reqCount = 1;  // every stream is a connection's first request
    }
    n = CountBound(t, sessionId);
  }
  return LimitAction(n, reqCount, sessionId, loggedIn);
}

size_t GetSessionLen(const std::string& sessionId) {
  auto& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  return CountBound(t, sessionId);
}

std::vector<std::string> GetSessionAllConn(const std::string& sessionId) {
  auto& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  std::vector<std::string> r;
  if (auto it = t.bySession.find(sessionId); it != t.bySession.end()) {
    for (const auto* rec : it->second)
      if (rec->conn) r.push_back(rec->conn->IdentityName());
  }
  return r;
}

std::unordered_map<std::string, SessionConns> AllSessionConns() {
  auto& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  std::unordered_map<std::string, SessionConns> r;
  for (const auto& [id, n] : t.bound)
    if (n > 0) r[id].len = static_cast<size_t>(n);
  for (const auto& [id, recs] : t.bySession) {
    for (const auto* rec : recs)
      if (rec->conn) r[id].names.push_back(rec->conn->IdentityName());
  }
  return r;
}

void SessionOnAging(const std::string& sessionId) {
  auto& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  auto named = t.bySession.find(sessionId);
  for (auto* rec : named == t.bySession.end() ? std::span<struct ipManager*>() : std::span(named->second)) {
    // An HTTP/2 connection carries the streams of any number of sessions: what is bound to the session
    // there is its running streams (below), not the connection.
    if (!rec->conn || rec->h2) continue;
    logs::Info("SessionAging sessionId is %s", utils::Anonymize(sessionId));
    // Shut down only: the connection's own task closes the descriptor and then reaches ConnClose.
    if (!rec->conn->Shutdown()) logs::Error("Conn close fail");
  }
  // A running stream is reset; it stays bound until its handler returns.
  for (auto& [stream, id] : t.streamBinding) {
    if (id != sessionId) continue;
    logs::Info("SessionAging sessionId is %s", utils::Anonymize(sessionId));
    stream->Close();
  }
}

void DetachConnFromSession(const http::Request& r) {
  if (!r.Conn) return;
  const ConnIdentity id = IdentifyConn(*r.Conn);
  if (!id.ok) return;
  auto& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  auto it = t.sessionManager.find(id.Key());
  if (it == t.sessionManager.end()) return;
  struct ipManager& rec = *it->second;
  std::lock_guard<std::mutex> rk(rec.mu);
  if (rec.h2) return;
  UnbindRecord(t, rec);
  RenameRecord(t, rec, {});
}

bool IsConnClosed(const http::Request& r, std::optional<std::chrono::nanoseconds> timeout) {
  if (!r.Conn) return true;
  auto wait = timeout ? *timeout : std::chrono::nanoseconds(std::chrono::milliseconds(100));
  // A stream has ended when it was reset or its connection has gone; the shared socket belongs to the
  // HTTP/2 session, which alone reads it.
  if (auto* h2 = StreamOf(r.Conn)) return h2->IsClosed();
  if (auto* sc = ServerConnOf(r.Conn)) return sc->IsClosedWithin(wait);
  return r.Conn->IsClosed();
}

uint64_t ConnRecordCount() {
  auto& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  return t.sessionManager.size();
}

size_t ConnAddressCount() {
  auto& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  return t.ipManager.size();
}

}  // namespace ziv
