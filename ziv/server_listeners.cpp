/*
 * Builds three kinds of listener from one class, whose kind selects the address, the use of TLS
 * and the log texts. Start hands set-up and serving to a separate task and waits on a one-slot
 * channel for the outcome; Stop closes the HttpServer which that task has published under the
 * mutex. The HttpServer reports connection states to a hook made in Start, which keeps the socket
 * ceiling and the connection records. Two free functions beside the class clear a socket path
 * before it is bound and answer plain-HTTP requests with a redirect.
 */
#include "ziv/server_listeners.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "common/rt/chan.h"
#include "common/rt/duration.h"
#include "common/rt/format.h"
#include "common/rt/go.h"
#include "ziv/conn_record.h"
#include "ziv/core/logs/logs.h"
#include "ziv/server_tls.h"

namespace ziv {

namespace logs = ziv::core::logs;
namespace config = ziv::core::config;
namespace http = ziv::core::http;

namespace {

void StderrLine(const std::string& s) {
  std::string line = s + "\n";
  [[maybe_unused]] auto r = ::write(2, line.data(), line.size());
}

enum class Kind { kUds, kTls, kRedirect };

// The connection-state hook of one listener: the per-listener ceiling and the connection records.
struct ConnLimitHook {
  std::atomic<int64_t> count{0};
  std::mutex mu;
  // Has no default: Start sets it from MaxSocketNum before the server gets the hook.
  int64_t max;
  void operator()(ServerConn* c, ConnState s) {
    // The test comes before the count changes. With max 2, the third connection's kNew still sees
    // 2 and passes; its next report sees 3 and shuts it down.
    if (count.load() > max) {
      logs::Error("close socket conn for beyond 1000 limit");
      // Shutdown leaves count and record alone; both go when the connection reports kClosed.
      c->Shutdown();
    }
    // Only a connection's first and last report change the records: the reports between requests
    // (active, idle) take no lock.
    if (s == ConnState::kNew) {
      std::lock_guard<std::mutex> lk(mu);
      count.fetch_add(1);
      ConnRecord(c);
    } else if (s == ConnState::kHijacked || s == ConnState::kClosed) {
      std::lock_guard<std::mutex> lk(mu);
      count.fetch_sub(1);
      ConnClose(c);
    }
  }
};

class Listener final : public Server, public std::enable_shared_from_this<Listener> {
 public:
  Listener(Kind k, config::ListenConfig* listen, HttpHandler h) : kind_(k), listen_(listen), handler_(std::move(h)) {}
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
    HttpServerOptions o;
    o.handler = handler_;
    o.readTimeout = std::chrono::seconds(l.ReadTimeout);
    o.readHeaderTimeout = std::chrono::seconds(l.ReadHeaderTimeOut);
    o.writeTimeout = std::chrono::seconds(l.WriteTimeout);
    o.idleTimeout = std::chrono::seconds(l.IdleTimeout);
    // std::function needs a copyable target and the hook holds a mutex, so the lambda shares it by
    // pointer; every copy of the options then counts in the same object.
    auto hook = std::make_shared<ConnLimitHook>();
    hook->max = l.MaxSocketNum;
    o.connState = [hook](ServerConn* c, ConnState s) { (*hook)(c, s); };
    o.taskLabel = kind_ == Kind::kRedirect ? "HttpRedirectConn" : "HttpConn";
    switch (kind_) {
      case Kind::kTls: addr_ = common::rt::Format("%s:%d", l.HTTPConf.Addr, l.HTTPConf.Port); break;
      case Kind::kRedirect: addr_ = common::rt::Format("%s:%d", l.HTTPConf.Addr, l.HTTPConf.RedirectPort); break;
      case Kind::kUds: addr_.clear(); break;
    }
    bool useTls = kind_ == Kind::kTls || (kind_ == Kind::kUds && l.EnableTLS);
    // The task outlives this call, so it takes its own copy of the settings instead of reaching
    // through listen_.
    config::HTTPConfig httpConf = l.HTTPConf;
    auto result = std::make_shared<common::rt::Chan<Error>>(1);
    // Keeps the listener alive while the task serves. The destructor therefore cannot end the
    // serving; Stop has to be called. This also requires an object owned by a shared_ptr, as the
    // factories below make it.
    auto self = shared_from_this();
    Kind kind = kind_;
    bool ok = common::rt::Go("HttpServe", [self, o, useTls, httpConf, result, kind]() mutable {
      // A task that ends without reporting (a fault) closes the channel, so the starter never waits for ever.
      struct CloseOnExit {
        std::shared_ptr<common::rt::Chan<Error>> c;
        ~CloseOnExit() { c->Close(); }
      } closer{result};
      // Comes before the socket is opened, so a certificate error leaves nothing listening.
      if (useTls) {
        if (auto err = BuildTlsContext(httpConf, o.tls)) {
          result->TrySend(err);
          return;
        }
      }
      int fd = -1;
      Error err;
      if (kind == Kind::kUds) {
        // A failed removal is only logged; ListenUnix then decides whether the path can be bound.
        if (!RemoveSocketPath(httpConf.Addr)) StderrLine("remove uds sock error");
        err = ListenUnix(httpConf.Addr, fd);
        if (err) StderrLine("ListenUnix " + err.Text());
        // The front end, whatever its user, must be able to connect.
        else ::chmod(httpConf.Addr.c_str(), 0666);
      } else {
        err = ListenTCP(httpConf.Addr, static_cast<int>(kind == Kind::kTls ? httpConf.Port : httpConf.RedirectPort), fd);
      }
      if (err) {
        result->TrySend(err);
        return;
      }
      auto srv = std::make_shared<HttpServer>(std::move(o));
      {
        // Published before success is reported, so a Stop after a successful Start finds the
        // server.
        std::lock_guard<std::mutex> lk(self->mu_);
        self->server_ = srv;
      }
      // Every start error arises before this point: the listener is ready.
      result->TrySend(Error());
      srv->Serve(fd);
    });
    if (!ok) return Error("cannot start the serving task");
    // Setting up (certificates, socket) ends in a bounded time: its outcome is awaited, however slow the
    // machine, so a set-up error is never mistaken for a started listener.
    auto r = result->Recv();
    // An empty result means that the channel was closed with no outcome in it. A present Error
    // that tests false is the success case.
    if (!r) r = Error("http server task ended before listening");
    if (*r) {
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
    // Covers a listener that was not started, failed to start or has already been stopped.
    if (!started_.load()) return;
    std::shared_ptr<HttpServer> srv;
    {
      // Only the pointer copy is made under the lock, as Close waits for the accept task.
      std::lock_guard<std::mutex> lk(mu_);
      srv = server_;
    }
    if (srv) srv->Close();
    started_.store(false);
  }

 private:
  Kind kind_;
  // Not owned and may be null. Start reads it, so the configuration must live until Start returns.
  config::ListenConfig* listen_;
  HttpHandler handler_;
  std::string addr_;
  std::atomic<bool> started_{false};
  std::mutex mu_;
  std::shared_ptr<HttpServer> server_;
};

// "dev:8080" gives "dev" and "[::1]:80" gives "[::1]". A bare IPv6 address such as "::1" has more
// than one colon and stays whole, as does a bracket that is not closed.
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

bool RemoveSocketPath(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  // A missing path is a success, with or without an error code from the library; any other failure
  // to look at it is not.
  if (ec || st.type() == std::filesystem::file_type::not_found) return !ec || ec == std::errc::no_such_file_or_directory;
  // The type is that of the entry itself, so a link to a directory takes the other branch and its
  // target survives.
  if (st.type() == std::filesystem::file_type::directory) std::filesystem::remove_all(path, ec);
  else std::filesystem::remove(path, ec);
  return !ec;
}

std::shared_ptr<Server> NewUdsServer(config::ListenConfig* listen, HttpHandler h) {
  return std::make_shared<Listener>(Kind::kUds, listen, std::move(h));
}
std::shared_ptr<Server> NewTlsServer(config::ListenConfig* listen, HttpHandler h) {
  return std::make_shared<Listener>(Kind::kTls, listen, std::move(h));
}
std::shared_ptr<Server> NewRedirectServer(config::ListenConfig* listen) {
  // The port is fixed here, not in Start. Null gives 0 so that construction succeeds and Start can
  // report the missing configuration.
  return std::make_shared<Listener>(Kind::kRedirect, listen, RedirectHandler(listen ? listen->HTTPConf.Port : 0));
}

HttpHandler RedirectHandler(int64_t tlsPort) {
  return [tlsPort](http::ResponseWriter& w, http::Request& r) {
    if (r.Method == "POST") {
      if (r.Conn) r.Conn->Close();
      return;
    }
    // Path and query are not carried over: every request is sent to the root of the HTTPS site.
    std::string url = common::rt::Format("https://%s:%d", HostWithoutPort(r.Host), tlsPort);
    w.GetHeader().Set("Location", url);
    // GET and HEAD get the content type, but only GET gets the short HTML body.
    bool note = r.Method == "GET" || r.Method == "HEAD";
    if (note) w.GetHeader().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(303);
    if (note && r.Method == "GET") {
      std::string esc;
      // The host comes from the request, so characters that could end the attribute or open a tag
      // are replaced: a"b becomes a&#34;b.
      for (char c : url) {
        switch (c) {
          case '<': esc += "&lt;"; break;
          case '>': esc += "&gt;"; break;
          case '&': esc += "&amp;"; break;
          case '"': esc += "&#34;"; break;
          case '\'': esc += "&#39;"; break;
          default: esc += c;
        }
      }
      w.Write("<a href=\"" + esc + "\">See Other</a>.\n\n");
    }
  };
}

}  // namespace ziv
