#pragma once
// HTTP/2 for the web server's TLS connections that negotiated ALPN "h2" (and for a plain socket with
// prior knowledge, in tests). One Session per connection, driven by whichever pool thread holds the
// connection: it reads frames, runs every stream's request through the same handler as an HTTP/1.1
// request, each as a pool task of its own, and writes what the streams answered. A stream's answer
// goes back through the session's queue; the thread that holds the connection (or the stream's own
// thread, when nobody holds it) writes it, so no thread is woken per frame.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/rt/error.h"
#include "ziv/core/http/http.h"
#include "ziv/server/conn/conn.h"
#include "ziv/server/poll/budget.h"
#include "ziv/server/poll/pool.h"

namespace ziv::server::http2 {

using Handler = std::function<void(ziv::core::http::ResponseWriter&, ziv::core::http::Request&)>;

// Connection-level settings. Durations of 0 mean "no limit".
struct Settings {
  // A connection without an open stream for this long is ended (GOAWAY, then shutdown). A request
  // body that sends nothing for this long ends its stream (RST_STREAM CANCEL), whatever readTimeout; so
  // does an answer whose flow-control window (the stream's or the connection's) stays shut for this
  // long while it has something to send; a connection whose socket takes nothing for this long ends.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(30);
  // Longest wait of a request-body Read for the next DATA (0: the idle time-out alone;
  // Body::SetReadTimeout overrides).
  std::chrono::nanoseconds readTimeout{0};
  // How long a stream's answer may take from its handler's start (0: no limit), as for an HTTP/1.1
  // answer: a Write held back past it fails, and a stream whose answer is still held back then (by its
  // window, however little it opens, or by the socket) is reset (RST_STREAM CANCEL), counted as a
  // stalled stream; its file and what its handler holds until its answer is out are let go at once.
  // When the socket itself holds the answer back (its windows are open), the connection ends.
  std::chrono::nanoseconds writeTimeout{0};
  // SETTINGS_MAX_CONCURRENT_STREAMS; a stream beyond it (streams the peer has open whose handlers run or
  // wait their turn) is refused. A stream the peer has reset no longer counts: its handler, while it
  // still runs, counts against the handler budget alone.
  uint32_t maxConcurrentStreams = 32;
  // Receive windows: per stream (SETTINGS_INITIAL_WINDOW_SIZE) and for the whole connection. A stream
  // never holds more of a body that its handler has not read than its window.
  int32_t streamWindow = 64 * 1024;
  int32_t connectionWindow = 1 << 20;
  // Response bytes a stream may queue before Write waits for the peer to take them. A file part
  // (WriteFile) is not queued: the stream reads it from the file as the peer's window opens.
  size_t maxQueuedPerStream = 256 * 1024;
  // The listener's object of the shared connection (for connection records); may be null. It stays
  // valid while any stream of the session is alive.
  ziv::server::conn::ServerConn* connection = nullptr;
  // The record of the connection's client address (null: the record of connections without one):
  // its streams' share of the handler budget and of the memory that requests hold.
  std::shared_ptr<ziv::server::poll::Client> client;
};

// The largest header list a request may send (SETTINGS_MAX_HEADER_LIST_SIZE, counted as the protocol
// counts it: name and value lengths plus 32 per field); a larger one resets its stream.
inline constexpr size_t kMaxHeaderList = 64 * 1024;
// A request body of at most this many bytes is received before the stream's handler runs, so a stream
// whose body never comes holds no unit of the handler budget.
inline constexpr size_t kReadAheadMax = 64 * 1024;
// Streams refused for their header lists (too large, or beyond the client's share of memory) after
// which the connection is sent away (GOAWAY ENHANCE_YOUR_CALM).
inline constexpr uint32_t kRefusedHeadsBeforeGoaway = 8;
// Streams reset for a flow-control window shut for the idle time-out (or for an answer held back past
// the write time-out) after which the connection is sent away (GOAWAY ENHANCE_YOUR_CALM).
inline constexpr uint32_t kStalledBeforeGoaway = 8;

// The most files whose descriptors the sessions hold at once for answers being sent (0, the default: as
// many as the descriptor budget gives, see poll/descriptors.h). A file beyond them goes through Write in
// pieces.
void SetOpenFileLimit(size_t n);

// The Conn of one stream (Request::Conn of a request that arrived over HTTP/2). IsClosed is true once
// the stream or the whole connection has ended; Close resets this stream only (RST_STREAM CANCEL), also
// once its handler has returned while its answer is still going out; NoKeepAlive does nothing. PeerName
// is the connection's peer name.
class Http2StreamConn : public ziv::core::http::Conn {
 public:
  bool IsStream() const final { return true; }
  // The listener's object of the shared connection (Settings::connection), or null.
  virtual ziv::core::http::Conn* Shared() const = 0;
  virtual int32_t StreamId() const = 0;
  // fn runs once, on the stream's task, when its handler has returned (replaces an earlier fn).
  virtual void AtEnd(std::function<void()> fn) = 0;
  // True while a file part of its answer (WriteFile) is still to go out: after its handler has returned,
  // the stream may go on for as long as its client takes (a download).
  virtual bool SendsFile() const = 0;
  // fn runs once the stream is over: its handler has returned, and its answer is out or cut (the stream
  // closed, was reset or its connection went). It runs outside the session's lock, on the handler's task
  // or on the connection's holder. Replaces an earlier fn; set by the handler or its AtEnd function.
  virtual void WhenOver(std::function<void()> fn) = 0;
};

class SessionImpl;

// One connection's HTTP/2 session. The connection's holder calls Drive; the session asks for the
// holder again through host->Kick when its streams have something to send.
class Session {
 public:
  // t must outlive the session's last Drive; host is the connection in the pool's epoll set.
  Session(ziv::server::conn::Transport& t, Handler h, const Settings& s, std::shared_ptr<ziv::server::poll::Pollable> host);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads what arrived (notes from the pool), answers, writes; returns what the connection waits for.
  // kClose once the session is over and every stream's handler has returned.
  ziv::server::poll::Next Drive(uint32_t notes);
  // When the connection must be looked at again without input (idle time-out).
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  // Why the session ended abnormally (none for a close by the peer, an idle time-out or a GOAWAY).
  common::rt::Error Result() const;
  // The connection is being taken down: streams end, late writes are refused.
  void Abort();

 private:
  std::shared_ptr<SessionImpl> impl_;
};

// Serves one connection on the pool until it ends: reads the client preface, answers every stream
// through handler, and returns when the peer closed the connection, the idle time-out passed, a
// protocol error ended it or the transport failed; returns only after every stream's handler has
// returned (their later writes are refused), and shuts the socket down before returning. The error
// says why the connection ended abnormally. The descriptor is made non-blocking and not closed.
common::rt::Error ServeHTTP2(ziv::server::conn::Transport& t, const Handler& handler, const Settings& s = {});

}  // namespace ziv::server::http2
