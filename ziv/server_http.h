#pragma once
// The HTTP/1.1 server under every listener: an accept task per listening socket and a task per
// connection (requests one after another, blocking I/O with poll time-outs), plain or TLS.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/rt/error.h"
#include "ziv/conn_record.h"
#include "ziv/core/http/http.h"

namespace ziv {

using Error = common::rt::Error;
using HttpHandler = std::function<void(ziv::core::http::ResponseWriter&, ziv::core::http::Request&)>;

// Connection states reported to the connection-state hook.
enum class ConnState { kNew, kActive, kIdle, kHijacked, kClosed };

struct HttpServerOptions {
  HttpHandler handler;
  // 0: no limit. idleTimeout 0 falls back to readTimeout.
  std::chrono::nanoseconds readTimeout{0}, readHeaderTimeout{0}, writeTimeout{0}, idleTimeout{0};
  // Called on the connection's own task for every state change.
  std::function<void(ServerConn*, ConnState)> connState;
  // TLS when set.
  std::shared_ptr<SSL_CTX> tls;
  // Label of the connection tasks.
  std::string taskLabel = "HttpConn";
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions o);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves the listening socket on the calling task until Close; takes ownership of the descriptor.
  // Returns the error that ended accepting (none after Close).
  Error Serve(int listenFd);
  // Stops accepting, closes the listening socket and shuts down every connection at once; waits
  // until the accept task has let go of the socket.
  void Close();
  // Number of open connections.
  size_t ConnCount() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// Listening sockets (non-blocking, close-on-exec). ListenUnix removes nothing.
Error ListenUnix(const std::string& path, int& fd);
// host "" listens on every address (IPv6 and IPv4 where available).
Error ListenTCP(const std::string& host, int port, int& fd);

// Request line and header parsing, as the connections do it. Returns 0 with `consumed` set when the
// head is complete, 1 when more bytes are needed, or the error status to answer (400, 413, 431, 501,
// 505).
int ParseRequestHead(std::string_view data, ziv::core::http::Request& out, size_t& consumed);

// The time-format of the "Date" header for the current second.
std::string HttpDate();

}  // namespace ziv
