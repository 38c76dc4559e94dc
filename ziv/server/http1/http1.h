#pragma once
// The HTTP/1.1 engine under every listener: an accept task per listening socket; every accepted
// connection waits in the connection core's epoll set, and the pool thread that takes its input reads
// and parses the request, runs the handler (within the handler budget), writes the answer and goes on
// with pipelined requests. TLS connections that negotiate "h2" become HTTP/2 sessions.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/rt/error.h"
#include "ziv/core/http/http.h"
#include "ziv/server/conn/conn.h"

namespace ziv::server::http1 {

using Error = common::rt::Error;
using Handler = std::function<void(ziv::core::http::ResponseWriter&, ziv::core::http::Request&)>;
using ziv::server::conn::ConnState;
using ziv::server::conn::ServerConn;

struct Options {
  Handler handler;
  // 0: no limit. idleTimeout 0 falls back to readTimeout.
  std::chrono::nanoseconds readTimeout{0}, readHeaderTimeout{0}, writeTimeout{0}, idleTimeout{0};
  // How long a connection may go without progress: the idle time-out, else the read time-out.
  std::chrono::nanoseconds IdleLimit() const { return idleTimeout.count() > 0 ? idleTimeout : readTimeout; }
  // Called for every state change: "new" on the accepting task, in accept order, before the
  // connection can be served; the others on the pool thread that holds the connection.
  std::function<void(ServerConn*, ConnState)> connState;
  // TLS when set.
  std::shared_ptr<SSL_CTX> tls;
};

class HttpServer {
 public:
  explicit HttpServer(Options o);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves the listening socket on the calling task until Close; takes ownership of the descriptor.
  // Returns the error that ended accepting (none after Close).
  Error Serve(int listenFd);
  // Stops accepting, closes the listening socket and shuts down every connection at once; waits
  // until the accept task has let go of the socket. Returns the error of closing the listening socket
  // (once).
  Error Close();
  // Number of open connections.
  size_t ConnCount() const;
  // Shuts down the connection that has waited longest for the rest of a request (its TLS handshake,
  // its head, or a small body read before the handler runs), the way a server sheds slow clients at
  // its connection ceiling; null when no connection waits so. A connection already closing is never
  // chosen: it reports its close after this returns it, never before.
  std::shared_ptr<ServerConn> ShedOldestWaiting();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// How the application's reading of request bodies tells one that comes too slowly, for the connections
// that gather bodies before their handlers run: a body announced longer than largeAbove bytes whose
// last `run` arrivals each brought fewer than smallBelow bytes trickles, and one whose client sends
// nothing for `stall` has stalled (0: only the read and idle time-outs apply). Either goes to its handler
// as far as it has come. The bytes that come within kBodyArrival of the first of them are one arrival,
// however many reads the connection took them in: a body is judged by its client's pace.
inline constexpr std::chrono::milliseconds kBodyArrival{40};
struct BodyPace {
  int64_t largeAbove = INT64_MAX;
  int64_t smallBelow = 0;
  int64_t run = 0;
  std::chrono::nanoseconds stall{0};
};

// For the whole process: a request body of a known length up to `most` bytes, or a chunked one as far as
// `most`, is gathered in memory by its connection before its handler runs (holding no thread and no unit
// of the handler budget while it comes), never less than 64 KiB and never more than half a client
// address's share of memory. Larger bodies stream to their handlers. pace (may be null: nothing
// trickles or stalls) is called at the start of each gathered body.
void SetBodyGathering(size_t most, BodyPace (*pace)());

// Request line and header parsing, as the connections do it. Returns 0 with `consumed` set when the
// head is complete, 1 when more bytes are needed, or the error status to answer (400, 413, 431, 501,
// 505).
int ParseRequestHead(std::string_view data, ziv::core::http::Request& out, size_t& consumed);

// The "Date" text of the current second (shared with HTTP/2 answers).
using ziv::core::http::HttpDateView;

}  // namespace ziv::server::http1
