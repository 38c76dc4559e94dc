#pragma once
// What the transport's packages share: the connection as the web server's records see it, the byte
// stream under HTTP (plain socket or TLS), and the waits a blocking handler makes on a socket.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/socket.h>

#include "ziv/core/http/http.h"

namespace ziv::server::conn {

using Clock = std::chrono::steady_clock;

// A connection of one of the web server's listeners, as the connection records see it.
class ServerConn : public ziv::core::http::Conn {
 public:
  bool IsServerConn() const final { return true; }
  // The five-field identity of the connection. For a Unix-socket connection this is the peer name as
  // the front end bound it; a TCP connection is named from its own ends ("<peer ip>#<peer port>#0#
  // <local ip>#<local port>") so every HTTPS client is told apart.
  virtual std::string IdentityName() const = 0;
  // What the application derives from IdentityName (which never changes), made by make() on first use
  // and kept for the connection's life. One type T per program.
  template <typename T, typename Make>
  std::shared_ptr<const T> Derived(Make&& make) const {
    DerivedRef<T>(std::forward<Make>(make));
    return std::static_pointer_cast<const T>(derived_);
  }
  // The same without a count of its own: it lives as long as the connection.
  template <typename T, typename Make>
  const T& DerivedRef(Make&& make) const {
    std::call_once(derivedOnce_, [&] { derived_ = std::shared_ptr<const T>(make()); });
    return *static_cast<const T*>(derived_.get());
  }
  // Shuts the connection down (both directions); safe from any thread, never closes the descriptor.
  // False when the shutdown failed (a connection already closed has nothing left to fail).
  virtual bool Shutdown() = 0;
  // True when the client has closed the connection; waits at most `wait` for a sign of life.
  virtual bool IsClosedWithin(std::chrono::nanoseconds wait) = 0;

 private:
  mutable std::once_flag derivedOnce_;
  mutable std::shared_ptr<const void> derived_;
};

// Connection states reported to a listener's connection-state hook.
enum class ConnState { kNew, kActive, kIdle, kHijacked, kClosed };

// The outcome of one non-blocking read or write.
enum class Io { kOk, kWantRead, kWantWrite, kEof, kError };
struct IoResult {
  Io io;
  size_t n = 0;
};

// The byte stream of one connection. Non-blocking; used by one thread at a time (the connection's
// holder), except Shutdown.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual IoResult Read(char* buf, size_t n) = 0;
  virtual IoResult Write(const char* data, size_t n) = 0;
  // Bytes already decoded and waiting to be read (TLS).
  virtual size_t Pending() const { return 0; }
  // True when the last read found the socket empty (it said "try again", or came back short): input
  // that comes later is a new event of the connection's loop. False when unknown.
  virtual bool Drained() const { return false; }
  virtual bool IsTLS() const { return false; }
  virtual int Fd() const = 0;
  // A short text for logs of the last error.
  virtual std::string LastError() const { return ""; }
  // The peer's name when the transport knows it ("" otherwise: the connection knows it).
  virtual std::string PeerName() const { return ""; }
  // Gives back what the transport keeps for the connection's traffic (TLS record buffers) while it has
  // nothing in them; the next read or write takes them again. Called when the connection comes to rest.
  virtual void ReleaseBuffers() {}
};

// A plain socket (non-blocking). Does not own the descriptor.
class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(int fd, std::string peer = "") : fd_(fd), peer_(std::move(peer)) {}
  IoResult Read(char* buf, size_t n) override;
  IoResult Write(const char* data, size_t n) override;
  bool Drained() const override { return drained_; }
  int Fd() const override { return fd_; }
  std::string LastError() const override { return err_; }
  std::string PeerName() const override { return peer_; }

 private:
  int fd_;
  bool drained_ = false;
  std::string peer_, err_;
};

// Waits until fd is ready for events (POLLIN/POLLOUT); false on time-out. Tells the pool first that
// the calling handler blocks.
bool WaitFd(int fd, short events, std::optional<Clock::time_point> deadline);
// Blocking forms for handlers: read at least one byte (> 0), 0 at the end of the stream, < 0 on an
// error or the deadline (err says which: "i/o timeout" for the deadline).
long BlockingRead(Transport& t, char* buf, size_t n, std::optional<Clock::time_point> deadline, std::string& err);
// Writes every byte; false on an error or the deadline.
bool BlockingWrite(Transport& t, std::string_view data, std::optional<Clock::time_point> deadline);

// The client address of a connection's five-field identity name (after the last "/" of the first
// field); "" for a name without five fields.
std::string_view ClientAddressOf(std::string_view identityName);

// Peer names: a Unix-socket peer's bound name (within the returned length only); an IP address as
// text (IPv4-mapped addresses as IPv4), with its port in *port.
std::string UnixPeerName(const sockaddr_storage& ss, socklen_t len);
std::string AddrText(const sockaddr* sa, std::string* port);

}  // namespace ziv::server::conn
