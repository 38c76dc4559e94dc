#pragma once
// Connection records and limits. The web front end names each Unix-socket connection after the
// browser: "<prefix>/<client ip>#<client port>#<vpn id>#<device ip>#<device port>". One record per open
// connection is kept in a process-wide table, with two limits: 200 open connections per client IP
// (applied when a connection opens) and 32 connections per session (tested on requests). An HTTP/2
// connection counts towards a session by its running streams: each stream bound to the session counts
// as one connection until its handler returns. A stream whose file part (a download, a page) still goes
// out after its handler has returned counts no more, but its session's end resets it until it is over.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ziv/core/http/http.h"
#include "ziv/server/conn/conn.h"

namespace ziv::core::context {
class Transaction;
}
namespace ziv::server::http2 {
class Http2StreamConn;
}

namespace ziv {

// A connection of one of the web server's listeners, as the connection records see it.
using ServerConn = ziv::server::conn::ServerConn;

// The five fields of an identity name; all empty unless it splits into exactly five at "#".
struct ConnIdentity {
  std::string clientIp, clientPort, vpnId, devIp, devPort;
  // "<devIp>:<devPort>-<clientIp>:<clientPort>", or "" when the name did not have five fields.
  const std::string& Key() const { return key; }
  bool ok = false;
  std::string key;  // set with the fields
};
ConnIdentity ParseConnIdentity(std::string_view name);
// The identity of a connection (ServerConn: IdentityName; any other: PeerName).
ConnIdentity IdentifyConn(const ziv::core::http::Conn& c);
// The identity kept with c's connection, parsed once (a listener's connection, or the connection that
// carries an HTTP/2 stream); it lives as long as that connection. Null for a connection of any other kind.
const ConnIdentity* KeptIdentityOf(const ziv::core::http::Conn& c);

// The fixed limits.
inline constexpr int kIpConnLimit = 200;
inline constexpr int kSessionConnLimit = 32;

// Called by the listeners' connection-state hook for a new connection, and for a closed or
// taken-over one. c must stay alive until its ConnClose.
void ConnRecord(ServerConn* c);
void ConnClose(ServerConn* c);

// Connection key and client IP of a connection.
void GetIpFromConn(const ziv::core::http::Conn& c, std::string& key, std::string& clientIp);
// Client IP, port and VPN id of a request's connection; empty without a connection or five fields.
void GetClientIp(const ziv::core::http::Request& r, std::string& ip, std::string& port, std::string& vpn);
// Device IP and port the browser reached; empty as above.
void GetRemoteIP(const ziv::core::http::Request& r, std::string& ip, std::string& port);

// What the per-session limit asks of the caller after binding a request's connection to a session.
enum class SessionLimitAction { kNone, kExpireSession, kCloseAfterResponse };
// Binds the record of the request's connection to sessionId and applies the per-session limit;
// loggedIn: the session's state is not 0. Used by SetSession.
SessionLimitAction BindConnToSession(const ziv::core::http::Request& r, const std::string& sessionId, bool loggedIn);
// The same with the connection's identity already known (IdentifyConn of the request's connection;
// a default identity for a request without one).
SessionLimitAction BindConnToSession(const ziv::core::http::Request& r, const ConnIdentity& id,
                                     const std::string& sessionId, bool loggedIn);
SessionLimitAction BindConnToSession(const ConnIdentity& id, const std::string& sessionId, bool loggedIn);
// stream: the HTTP/2 stream the request came on (it counts until its handler returns), or null.
SessionLimitAction BindConnToSession(const ConnIdentity& id, const std::string& sessionId, bool loggedIn,
                                     ziv::server::http2::Http2StreamConn* stream);

// Writes the connection values into the transaction's session ("vpnID", "sourceIp", "sourcePort",
// "DstIp", "DstPort"), binds the connection and applies the per-session limit. The session must be
// present.
void SetSession(ziv::core::context::Transaction& t);

// Connections bound to the session: HTTP/1.1 connections whose latest request belonged to it, and
// HTTP/2 streams of it still running.
size_t GetSessionLen(const std::string& sessionId);
// The five-field identity names of the connections bound to the session (an HTTP/2 connection once).
std::vector<std::string> GetSessionAllConn(const std::string& sessionId);
// What one read of the records gives per session: GetSessionLen and GetSessionAllConn.
struct SessionConns {
  size_t len = 0;
  std::vector<std::string> names;
};
// Every session's connections, read in one pass (sessions without any are absent).
std::unordered_map<std::string, SessionConns> AllSessionConns();
// Shuts down every connection bound to the session (their own tasks then close them), and resets its HTTP/2
// streams still running or still sending a file part.
void SessionOnAging(const std::string& sessionId);
// Unbinds the request's own connection (HTTP/1.1) or stream (HTTP/2) from its session, so that a request
// that destroys its session still delivers its answer (the destroy closes the session's connections and
// resets its other streams).
void DetachConnFromSession(const ziv::core::http::Request& r);
// Destroys the request's session (Transaction::DestroySession) after detaching its connection.
void DestroyRequestSession(ziv::core::context::Transaction& t);

// True when the browser has closed the request's connection (peek, nothing consumed). Waits 100 ms,
// or the given time-out.
bool IsConnClosed(const ziv::core::http::Request& r, std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
bool IsConnClosed(ziv::core::context::Transaction& t, std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

uint64_t ConnRecordCount();
// Client addresses with open connections (each is counted until its last connection closes).
size_t ConnAddressCount();

}  // namespace ziv
