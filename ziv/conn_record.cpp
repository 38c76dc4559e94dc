#include "ziv/conn_record.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "ziv/core/logs/logs.h"
#include "ziv/core/utils/utils.h"
#include "ziv/server/http2/http2.h"

namespace ziv {

namespace logs = ziv::core::logs;
namespace utils = ziv::core::utils;
namespace http = ziv::core::http;

namespace {

// One record per open connection.
struct ipManager {
  ServerConn* conn = nullptr;
  int64_t reqCount = 0;
  std::string sessionId;
  bool h2 = false;  // bound through its streams, which count instead of the connection
};

struct sessionLimit {
  // Open connections per client IP; an address leaves the map with its last connection.
  std::unordered_map<std::string, int64_t> ipManager;
  std::unordered_map<std::string, struct ipManager> sessionManager;
  // Connections bound to each session (HTTP/1.1 records and running HTTP/2 streams), kept as they
  // change so that a request never counts the table; and the session of each running stream.
  std::unordered_map<std::string, int64_t> bound;
  std::unordered_map<ziv::server::http2::Http2StreamConn*, std::string> streamBinding;
  std::mutex lock;
  const int64_t sessionLimit = kSessionConnLimit;
  const int64_t ipLimit = kIpConnLimit;
};

sessionLimit& Table() {
  static auto* t = new sessionLimit;
  return *t;
}

size_t CountBound(sessionLimit& t, const std::string& id) {
  auto it = t.bound.find(id);
  return it == t.bound.end() ? 0 : static_cast<size_t>(it->second);
}

void Unbind(sessionLimit& t, const std::string& id) {
  if (id.empty()) return;
  auto it = t.bound.find(id);
  if (it != t.bound.end() && --it->second <= 0) t.bound.erase(it);
}

void Bind(sessionLimit& t, const std::string& id) { ++t.bound[id]; }

// What a record counts for its session: an HTTP/1.1 connection itself; an HTTP/2 connection nothing
// (its running streams count).
void UnbindRecord(sessionLimit& t, const struct ipManager& rec) {
  if (!rec.h2) Unbind(t, rec.sessionId);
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

std::shared_ptr<const ConnIdentity> IdentityOf(const http::Conn& c) {
  if (auto* sc = ServerConnOf(&c)) {
    return sc->Derived<ConnIdentity>([sc] { return std::make_shared<ConnIdentity>(ParseConnIdentity(sc->IdentityName())); });
  }
  // An HTTP/2 stream is known by the TLS connection that carries it.
  if (auto* h2 = StreamOf(&c)) {
    if (http::Conn* shared = h2->Shared()) return IdentityOf(*shared);
  }
  return std::make_shared<ConnIdentity>(ParseConnIdentity(c.PeerName()));
}

ConnIdentity IdentifyConn(const http::Conn& c) { return *IdentityOf(c); }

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
  UnbindRecord(t, rec);
  rec = ipManager{c, 0, "", false};
}

void ConnClose(ServerConn* c) {
  if (!c) return;
  std::string key, ip;
  GetIpFromConn(*c, key, ip);
  auto& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  if (auto n = t.ipManager.find(ip); n != t.ipManager.end() && --n->second <= 0) t.ipManager.erase(n);
  if (auto it = t.sessionManager.find(key); it != t.sessionManager.end()) {
    UnbindRecord(t, it->second);
    t.sessionManager.erase(it);
  }
}

SessionLimitAction BindConnToSession(const http::Request& r, const std::string& sessionId, bool loggedIn) {
  return BindConnToSession(r, r.Conn ? IdentifyConn(*r.Conn) : ConnIdentity{}, sessionId, loggedIn);
}

SessionLimitAction BindConnToSession(const http::Request& r, const ConnIdentity& id, const std::string& sessionId,
                                     bool loggedIn) {
  auto* stream = StreamOf(r.Conn);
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
    if (stream && !it->second.h2) {
      UnbindRecord(t, it->second);  // from now on its streams count
      it->second.h2 = true;
      it->second.sessionId.clear();
    }
    if (it->second.sessionId != sessionId) {
      UnbindRecord(t, it->second);
      it->second.sessionId = sessionId;
      if (!it->second.h2) Bind(t, sessionId);
    }
    reqCount = ++it->second.reqCount;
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
  if (n <= static_cast<size_t>(t.sessionLimit)) return SessionLimitAction::kNone;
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

size_t GetSessionLen(const std::string& sessionId) {
  auto& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  return CountBound(t, sessionId);
}

std::vector<std::string> GetSessionAllConn(const std::string& sessionId) {
  auto& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  std::vector<std::string> r;
  for (auto& [k, rec] : t.sessionManager)
    if (rec.sessionId == sessionId && rec.conn) r.push_back(rec.conn->IdentityName());
  return r;
}

std::unordered_map<std::string, SessionConns> AllSessionConns() {
  auto& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  std::unordered_map<std::string, SessionConns> r;
  for (const auto& [id, n] : t.bound)
    if (n > 0) r[id].len = static_cast<size_t>(n);
  for (const auto& [k, rec] : t.sessionManager)
    if (!rec.sessionId.empty() && rec.conn) r[rec.sessionId].names.push_back(rec.conn->IdentityName());
  return r;
}

void SessionOnAging(const std::string& sessionId) {
  auto& t = Table();
  std::lock_guard<std::mutex> lk(t.lock);
  for (auto& [k, rec] : t.sessionManager) {
    // An HTTP/2 connection carries the streams of any number of sessions: what is bound to the session
    // there is its running streams (below), not the connection.
    if (rec.sessionId != sessionId || !rec.conn || rec.h2) continue;
    logs::Info("SessionAging sessionId is %s", utils::Anonymize(sessionId));
    // Shut down only: the connection's own task closes the descriptor and then reaches ConnClose.
    if (!rec.conn->Shutdown()) logs::Error("Conn close fail");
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
  if (it == t.sessionManager.end() || it->second.h2) return;
  UnbindRecord(t, it->second);
  it->second.sessionId.clear();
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
