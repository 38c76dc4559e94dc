#pragma once
// HTTP/2 for the web server's TLS connections that negotiated ALPN "h2". One call serves one
// connection: a session task drives the protocol (libnghttp2), and every stream runs the same request
// handler as an HTTP/1.1 request, each on a task of its own. The module sits above TLS: the listener
// hands it a transport (its TLS connection after the handshake) and the handler (the router).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/rt/error.h"
#include "ziv/core/http/http.h"

typedef struct ssl_st SSL;

namespace ziv {

// The byte stream of one connection, as the HTTP/2 session task uses it. Only the session task calls
// Read, Write and Shutdown, one at a time; PeerName is read once when serving begins.
class Http2Transport {
 public:
  virtual ~Http2Transport() = default;
  // Reads up to n bytes. Waits at most `wait` for data (a negative wait: no limit) and returns early
  // with 0 as soon as wakeFd (an eventfd, when >= 0) becomes readable; never reads from wakeFd.
  // Returns > 0 bytes read; 0 when nothing arrived yet (time-out, wake-up, or a partial TLS record);
  // < 0 when the peer closed the connection or on an error.
  virtual long Read(char* buf, size_t n, std::chrono::nanoseconds wait, int wakeFd) = 0;
  // Writes every byte; false on an error (the connection is then unusable).
  virtual bool WriteAll(const char* data, size_t n) = 0;
  // Ends the connection in both directions (no close of the descriptor).
  virtual void Shutdown() = 0;
  // The peer socket name ("ip:port" for TCP, the front end's name for a Unix socket).
  virtual std::string PeerName() const = 0;
  virtual bool IsTLS() const { return true; }
};

// A transport over a plain connected socket (h2c with prior knowledge, tests). Does not own fd.
class FdHttp2Transport : public Http2Transport {
 public:
  explicit FdHttp2Transport(int fd, std::string peer = "") : fd_(fd), peer_(std::move(peer)) {}
  long Read(char* buf, size_t n, std::chrono::nanoseconds wait, int wakeFd) override;
  bool WriteAll(const char* data, size_t n) override;
  void Shutdown() override;
  std::string PeerName() const override { return peer_; }
  bool IsTLS() const override { return false; }

 private:
  int fd_;
  std::string peer_;
};

using Http2Handler = std::function<void(ziv::core::http::ResponseWriter&, ziv::core::http::Request&)>;

// Connection-level settings. Durations of 0 mean "no limit".
struct Http2Settings {
  // A connection without an open stream for this long is ended (GOAWAY, then shutdown).
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(30);
  // Longest wait of a request-body Read for the next DATA (0: none; Body::SetReadTimeout overrides).
  std::chrono::nanoseconds readTimeout{0};
  // Longest wait of a response Write held back by flow control (0: none); the Write then fails.
  std::chrono::nanoseconds writeTimeout{0};
  // SETTINGS_MAX_CONCURRENT_STREAMS; a stream beyond it while that many handlers still run is refused.
  uint32_t maxConcurrentStreams = 128;
  // Receive windows: per stream (SETTINGS_INITIAL_WINDOW_SIZE) and for the whole connection.
  int32_t streamWindow = 1 << 20;
  int32_t connectionWindow = 16 << 20;
  // Response bytes a stream may queue before Write waits for the peer to take them.
  size_t maxQueuedPerStream = 1 << 20;
  // Task label of the stream tasks.
  std::string streamLabel = "Http2Stream";
  // The listener's object of the shared connection (for connection records); may be null. It must
  // outlive ServeHTTP2; the streams' Conn hands it out through Http2StreamConn::Shared.
  ziv::core::http::Conn* connection = nullptr;
};

// The Conn of one stream (Request::Conn of a request that arrived over HTTP/2). IsClosed is true once
// the stream or the whole connection has ended; Close resets this stream only (RST_STREAM CANCEL);
// NoKeepAlive does nothing. PeerName is the connection's peer name.
class Http2StreamConn : public ziv::core::http::Conn {
 public:
  // The listener's object of the shared connection (Http2Settings::connection), or null.
  virtual ziv::core::http::Conn* Shared() const = 0;
  virtual int32_t StreamId() const = 0;
};

// Serves one HTTP/2 connection: reads the client preface, answers every stream through handler, and
// returns when the peer closed the connection, the idle time-out passed, a protocol error ended it or
// the transport failed; returns only after every stream's handler has returned (their later writes
// are refused), and calls t.Shutdown() before returning. The error says why the connection ended
// abnormally (none for a close by the peer, an idle time-out or a GOAWAY exchange).
// Call it on the connection's own task, right after the TLS handshake chose "h2", before reading any
// application byte from the connection.
common::rt::Error ServeHTTP2(Http2Transport& t, const Http2Handler& handler, const Http2Settings& s = {});

// ALPN selection for SSL_CTX_set_alpn_select_cb (arg unused): the server's preference is "h2", then
// "http/1.1". Returns SSL_TLSEXT_ERR_OK with the choice, or SSL_TLSEXT_ERR_NOACK when the client
// offered neither (the connection then goes on as HTTP/1.1 without ALPN).
int SelectAlpnH2(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void* arg);
// True when the handshake of ssl negotiated "h2".
bool NegotiatedH2(const SSL* ssl);

}  // namespace ziv
