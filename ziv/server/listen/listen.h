#pragma once
// The three listeners of the web server: plain HTTP (or TLS) over the Unix socket, HTTPS on TCP, and
// the plain-HTTP listener that sends browsers to HTTPS. A listener object serves one run. Each
// listener applies its connection ceiling (MaxSocketNum) and reports every connection's opening and
// closing to the connection records it is given.
#include <functional>
#include <memory>
#include <string>

#include "common/rt/duration.h"
#include "common/rt/error.h"
#include "ziv/core/config/config.h"
#include "ziv/server/http1/http1.h"

namespace ziv::server::listen {

using Error = common::rt::Error;
using Handler = ziv::server::http1::Handler;
using ziv::server::conn::ServerConn;

// A listener as the application sees it.
class Server {
 public:
  virtual ~Server() = default;
  virtual std::string Address() const = 0;
  virtual bool IsStarted() const = 0;
  virtual Error Start() = 0;
  virtual void Stop() = 0;
};

// Where the listeners report connections: open for a new one (on the accepting task, in accept
// order), close for a closed or taken-over one. Either may be empty.
struct ConnRecords {
  std::function<void(ServerConn*)> open, close;
};

// A listener has started once it listens and no accept error came within this time; an error within
// it fails the start.
inline constexpr common::rt::Duration kStartWindow = common::rt::Seconds(1);

// listen may be null (the listener's start then fails with its error text). startWindow: kStartWindow
// unless a test must hold the window open.
std::shared_ptr<Server> NewUdsServer(ziv::core::config::ListenConfig* listen, Handler h, ConnRecords r = {},
                                     common::rt::Duration startWindow = kStartWindow);
std::shared_ptr<Server> NewTlsServer(ziv::core::config::ListenConfig* listen, Handler h, ConnRecords r = {},
                                     common::rt::Duration startWindow = kStartWindow);
std::shared_ptr<Server> NewRedirectServer(ziv::core::config::ListenConfig* listen, ConnRecords r = {},
                                          common::rt::Duration startWindow = kStartWindow);

// The redirect listener's handler: POST connections are closed without an answer; every other method
// gets 303 to "https://<host without its port>:<tlsPort>".
Handler RedirectHandler(int64_t tlsPort);

// Removes what stands at a socket path without following a symbolic link (a link is removed itself,
// a directory with everything below it). False when something is left.
bool RemoveSocketPath(const std::string& path);

// Listening sockets (non-blocking, close-on-exec). ListenUnix removes nothing.
Error ListenUnix(const std::string& path, int& fd);
// host "" listens on every address (IPv6 and IPv4 where available).
Error ListenTCP(const std::string& host, int port, int& fd);

// The budget of handlers running at once that a listener's MaxSocketNum gives: as many as the
// listener may hold HTTP/1.1 connections (each runs one request at a time), and never fewer than
// four per CPU.
int BudgetFor(int64_t maxSocketNum);

}  // namespace ziv::server::listen
