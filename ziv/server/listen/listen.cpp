/*
 * Opens one listening socket, on a Unix path or a TCP port, and keeps its connections under a
 * ceiling. Start copies the settings into server options and launches a serving task, then waits
 * on a channel for what that task reports. The task prepares TLS, opens the socket, publishes the
 * server under a mutex and accepts until that ends. Stop and a failed start both close the
 * published server. The ceiling hook lives inside the server's own options, so it refers back to
 * the server only by a weak pointer.
 */
#include "ziv/server/listen/listen.h"
#include "ziv/server/listen/ceiling.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/rt/chan.h"
#include "common/rt/format.h"
#include "common/rt/go.h"
#include "ziv/core/logs/logs.h"
#include "ziv/server/poll/budget.h"
#include "ziv/server/poll/descriptors.h"
#include "ziv/server/poll/pool.h"
#include "ziv/server/tls/tls.h"

namespace ziv::server::listen {

namespace logs = ziv::core::logs;
using ziv::server::conn::ConnState;
namespace config = ziv::core::config;
namespace http = ziv::core::http;

namespace {

void StderrLine(const std::string& s) {
  std::string line = s + "\n";
  [[maybe_unused]] auto r = ::write(2, line.data(), line.size());
}

enum class Kind { kUds, kTls, kRedirect };

// Must be owned by a shared_ptr, because Start calls shared_from_this. The serving task holds a
// reference while it runs, so a running listener is ended by Stop, not by dropping the caller's
// pointer.
class Listener final : public Server, public std::enable_shared_from_this<Listener> {
 public:
  Listener(Kind k, config::ListenConfig* listen, Handler h, ConnRecords r, common::rt::Duration window)
      : kind_(k), listen_(listen), handler_(std::move(h)), records_(std::move(r)), window_(window) {}
  ~Listener() override { Stop(); }

  std::string Address() const override { return addr_; }
  bool IsStarted() const override { return started_.load(); }

  Error Start() override {
    if (!listen_) {
      switch (kind_) {
        case Kind::kTls: return Error("http tls server listen config is nil");
        case Kind::kUds: return Error("http uds server listen config is nil");
        case Kind::kRedirect: return Error("http server listen config is nil");
      }
    }
    const config::ListenConfig& l = *listen_;
    ziv::server::http1::Options o;
    o.handler = handler_;
    o.readTimeout = std::chrono::seconds(l.ReadTimeout);
    o.readHeaderTimeout = std::chrono::seconds(l.ReadHeaderTimeOut);
    o.writeTimeout = std::chrono::seconds(l.WriteTimeout);
    o.idleTimeout = std::chrono::seconds(l.IdleTimeout);
    // Each start gets a fresh hook, so its count begins at zero.
    auto hook = std::make_shared<ConnLimitHook>();
    hook->max = l.MaxSocketNum;
    hook->records = records_;
    o.connState = [hook](ServerConn* c, ConnState s) { (*hook)(c, s); };
    // The main listener's connection ceiling sets the budget of handlers running at once.
    // Its connections with their answers' files must fit in the process's descriptors too (a warning says
    // when they do not: the descriptor budget holds then).
    if (kind_ != Kind::kRedirect) {
      ziv::server::poll::Budget::Get().SetSize(BudgetFor(l.MaxSocketNum));
      ziv::server::poll::Descriptors::Get().Expect(l.MaxSocketNum);
    }
    // The Unix-socket kind has an empty address, which Address() and the log lines then show.
    switch (kind_) {
      case Kind::kTls: addr_ = common::rt::Format("%s:%d", l.HTTPConf.Addr, l.HTTPConf.Port); break;
      case Kind::kRedirect: addr_ = common::rt::Format("%s:%d", l.HTTPConf.Addr, l.HTTPConf.RedirectPort); break;
      case Kind::kUds: addr_.clear(); break;
    }
    bool useTls = kind_ == Kind::kTls || (kind_ == Kind::kUds && l.EnableTLS);
    config::HTTPConfig httpConf = l.HTTPConf;
    // The serving task reports its set-up outcome, then the error that ends its accepting.
    auto result = std::make_shared<common::rt::Chan<Error>>(2);
    auto self = shared_from_this();
    Kind kind = kind_;
    bool ok = common::rt::Go("HttpServe", [self, o, useTls, httpConf, result, kind, hook]() mutable {
      // A task that ends without reporting (a fault) closes the channel, so the starter never waits for ever.
      struct CloseOnExit {
        std::shared_ptr<common::rt::Chan<Error>> c;
        ~CloseOnExit() { c->Close(); }
      } closer{result};
      // TLS comes first: a bad certificate fails the start before a socket path is removed or a
      // port is bound.
      if (useTls) {
        if (auto err = ziv::server::tls::BuildTlsContext(httpConf, o.tls)) {
          result->TrySend(err);
          return;
        }
      }
      int fd = -1;
      Error err;
      if (kind == Kind::kUds) {
        // Not fatal here: if something still stands at the path, the bind in ListenUnix fails and
        // that error ends the start.
        if (!RemoveSocketPath(httpConf.Addr)) StderrLine("remove uds sock error");
        // The socket keeps the mode the process's umask gives: a caller names its client (address,
        // port, VPN) by its own socket name, so only the front end's user may connect.
        err = ListenUnix(httpConf.Addr, fd);
        if (err) StderrLine("ListenUnix " + err.Text());
      } else {
        err = ListenTCP(httpConf.Addr, static_cast<int>(kind == Kind::kTls ? httpConf.Port : httpConf.RedirectPort), fd);
      }
      if (err) {
        result->TrySend(err);
        return;
      }
      auto srv = std::make_shared<ziv::server::http1::HttpServer>(std::move(o));
      {
        // Published before the success report, so that Start finds a server to close when an
        // accept error follows.
        std::lock_guard<std::mutex> lk(self->mu_);
        self->server_ = srv;
      }
      {
        std::lock_guard<std::mutex> lk(hook->mu);
        // Set before Serve, so that the first connection reports can already shed through it.
        hook->server = srv;
      }
      // The channel has two slots, so this report and a later accept error both fit even when
      // Start no longer reads.
      result->TrySend(Error());  // listening
      if (auto err = srv->Serve(fd)) result->TrySend(err);
    });
    if (!ok) return Error("cannot start the serving task");
    // Setting up (certificates, socket) ends in a bounded time: its outcome is awaited, however slow the
    // machine, so a set-up error is never mistaken for a started listener.
    auto r = result->Recv();
    // No value means that the channel was closed by closer without any report.
    if (!r) r = Error("http server task ended before listening");
    if (!*r) {
      // Listening: the start counts once the first second has passed without an accept error.
      auto late = result->RecvFor(window_);
      // Three outcomes: a value is the accept error, a closed channel means serving ended without
      // one, and neither means the window passed with the listener still running.
      if (late) r = late;
      else if (result->Closed()) r = Error("http server ended in its first second");
    }
    if (*r) {
      // After a set-up error no server was published, and this does nothing.
      CloseServer();
      switch (kind_) {
        case Kind::kTls: logs::Error("[tls server start] https server(%s) start error:%s ", addr_, *r); break;
        case Kind::kUds: logs::Error("[server start] http over uds server(%s) start error:%s ", addr_, *r); break;
        case Kind::kRedirect: logs::Error("[redirect server start] https server(%s) start error:%s ", addr_, *r); break;
      }
      return *r;
    }
    started_.store(true);
    if (kind_ == Kind::kUds) logs::Info("[server start] http over uds server(%s) start success", addr_);
    else logs::Info("[server start] https server(%s) start success", addr_);
    return {};
  }

  void Stop() override {
    // A failed start has already closed its own server, and a second call finds started_ false, so
    // the destructor may follow an explicit Stop.
    if (!started_.load()) return;
    CloseServer();
    started_.store(false);
  }

 private:
  // Closes the HTTP server: its listening socket and every connection.
  void CloseServer() {
    // Only the pointer is copied under mu_; Close runs without the lock.
    std::shared_ptr<ziv::server::http1::HttpServer> srv;
    {
      std::lock_guard<std::mutex> lk(mu_);
      srv = server_;
    }
    if (!srv) return;
    if (Error err = srv->Close()) logs::Error("Shutdown: httpsServer Shutdown error = %s", err);
  }

  Kind kind_;
  // Not owned. Start reads it, so it must live until Start has returned.
  config::ListenConfig* listen_;
  Handler handler_;
  std::string addr_;
  std::atomic<bool> started_{false};
  // Guards server_, which the serving task writes and CloseServer reads.
  std::mutex mu_;
  ConnRecords records_;
  common::rt::Duration window_;
  std::shared_ptr<ziv::server::http1::HttpServer> server_;
};

// "dev.example:8080" gives "dev.example"; "[::1]:80" has its bracket at index 4 and gives "[::1]".
// A bare "::1" has two colons, so it is taken as an address without a port and returned whole.
std::string HostWithoutPort(const std::string& host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    return close == std::string::npos ? host : host.substr(0, close + 1);
  }
  auto colon = host.find(':');
  if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) return host.substr(0, colon);
  return host;
}

}  // namespace

// A newcomer is tested before it is counted. With max 2 and two connections open, shedding one
// lowers the count to 1 and the newcomer brings it back to 2. With none to shed the count becomes
// 3, and the next connection to report any state is shut down.
void ConnLimitHook::operator()(ServerConn* c, ConnState s) {
  if (s == ConnState::kNew && count.load() >= max) {
    std::lock_guard<std::mutex> lk(mu);
    // Tested again under mu, since a close may have freed a place after the unlocked test.
    if (auto srv = server.lock(); srv && count.load() >= max) {
      // mu is held here and is not recursive, so the victim's close report must not arrive within
      // this call.
      if (auto victim = srv->ShedOldestWaiting()) {
        logs::Warn("[server] connections at the limit %d: closed the one waiting longest for its request, %s", max,
                   victim->IdentityName());
        // The victim's close report needs mu too, so it cannot run between the lowered count and
        // the entry in shed.
        count.fetch_sub(1);
        shed.emplace(victim.get(), std::move(victim));
      }
    }
  }
  if (count.load() > max) {
    logs::Error("close socket conn for beyond 1000 limit");
    c->Shutdown();
  }
  // Only a connection's first and last report change the records: the reports between requests
  // (active, idle) take no lock.
  if (s == ConnState::kNew) {
    std::lock_guard<std::mutex> lk(mu);
    count.fetch_add(1);
    // Both record callbacks run under mu, so they must not report to this hook themselves.
    if (records.open) records.open(c);
  } else if (s == ConnState::kHijacked || s == ConnState::kClosed) {
    std::lock_guard<std::mutex> lk(mu);
    // erase returns 1 for a shed connection, whose place was given back earlier; only for the
    // others does the count fall here.
    if (!shed.erase(c)) count.fetch_sub(1);
    if (records.close) records.close(c);
  }
}

bool RemoveSocketPath(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  // A missing path is a success, with or without an error code; any other lookup error returns
  // false.
  if (ec || st.type() == std::filesystem::file_type::not_found) return !ec || ec == std::errc::no_such_file_or_directory;
  if (st.type() == std::filesystem::file_type::directory) std::filesystem::remove_all(path, ec);
  else std::filesystem::remove(path, ec);
  return !ec;
}

std::shared_ptr<Server> NewUdsServer(config::ListenConfig* listen, Handler h, ConnRecords r, common::rt::Duration window) {
  return std::make_shared<Listener>(Kind::kUds, listen, std::move(h), std::move(r), window);
}
std::shared_ptr<Server> NewTlsServer(config::ListenConfig* listen, Handler h, ConnRecords r, common::rt::Duration window) {
  return std::make_shared<Listener>(Kind::kTls, listen, std::move(h), std::move(r), window);
}
std::shared_ptr<Server> NewRedirectServer(config::ListenConfig* listen, ConnRecords r, common::rt::Duration window) {
  // The port is read now, so a later change to the configuration does not reach the redirect. A
  // null configuration gives 0 here and fails in Start.
  return std::make_shared<Listener>(Kind::kRedirect, listen, RedirectHandler(listen ? listen->HTTPConf.Port : 0),
                                    std::move(r), window);
}

// With a pool target of 8 the floor is 32: a maximum of 10 gives 32, 1000 stays 1000, and 5000000
// is cut to 1048576. clamp needs the floor to be no higher than that upper bound.
int BudgetFor(int64_t maxSocketNum) {
  int64_t floor = 4 * ziv::server::poll::Pool::Get().Target();
  return static_cast<int>(std::clamp<int64_t>(maxSocketNum, floor, 1 << 20));
}

// The target has only host and port: the request's path and query are not carried over.
Handler RedirectHandler(int64_t tlsPort) {
  return [tlsPort](http::ResponseWriter& w, http::Request& r) {
    if (r.Method == "POST") {
      if (r.Conn) r.Conn->Close();
      return;
    }
    // The HTTP layer's redirect: "Location", and for a GET the short note with the link.
    http::Redirect(w, r, common::rt::Format("https://%s:%d", HostWithoutPort(r.Host), tlsPort), 303);
  };
}

// On success the caller owns fd; on failure it is -1.
Error ListenUnix(const std::string& path, int& fd) {
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the terminating zero needs a byte.
  if (path.empty() || path.size() >= sizeof un.sun_path) {
    ::close(fd);
    fd = -1;
    return Error("listen unix " + path + ": invalid argument");
  }
  std::memcpy(un.sun_path, path.data(), path.size());
  // The length counts that zero, which un{} has already put after the copied path.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&un), len) != 0 || ::listen(fd, 4096) != 0) {
    // The text is taken before close, which may change errno.
    std::string e = "listen unix " + path + ": " + std::strerror(errno);
    ::close(fd);
    fd = -1;
    return Error(e);
  }
  return {};
}

Error ListenTCP(const std::string& host, int port, int& fd) {
  fd = -1;
  if (port < 0 || port > 65535) return Error("listen tcp: invalid port " + std::to_string(port));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  // An empty host asks for the IPv6 wildcard first; the IPv4 one is looked up only if that lookup
  // fails.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  int gr = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res);
  if (gr != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    gr = ::getaddrinfo(nullptr, portText.c_str(), &hints, &res);
  }
  if (gr != 0) return Error("listen tcp " + host + ":" + portText + ": " + ::gai_strerror(gr));
  std::string lastErr = "no address";
  // The first address that binds and listens is used and the rest are not tried. If none works,
  // the error names the last failure.
  for (addrinfo* a = res; a; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) {
      lastErr = std::strerror(errno);
      continue;
    }
    // SO_REUSEADDR lets a restarted server bind while old connections on the port are still in
    // TIME_WAIT.
    int one = 1, zero = 0;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Turning V6ONLY off lets the one IPv6 wildcard socket take IPv4 clients too, whatever the
    // system default.
    if (a->ai_family == AF_INET6 && host.empty()) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(s, a->ai_addr, a->ai_addrlen) == 0 && ::listen(s, 4096) == 0) {
      fd = s;
      break;
    }
    lastErr = std::strerror(errno);
    ::close(s);
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Error("listen tcp " + host + ":" + portText + ": " + lastErr);
  return {};
}

}  // namespace ziv::server::listen
