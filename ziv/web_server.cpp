/*
 * Runs the web server of one configuration: NewWebServer wires in the router, gzip and sessions,
 * Start opens the main listener over a Unix socket or TLS with an optional redirect listener, and
 * Shutdown notifies the registered listeners before closing both. The certificate and verification
 * setters write to the configuration, and ValidConfig restarts a server that is running. The flag
 * started_ gates the life cycle, serversMu_ guards the two server pointers, and mu_ guards the
 * list of shutdown listeners.
 */
#include "ziv/web_server.h"

#include "common/rt/go.h"
#include "common/rt/waitgroup.h"
#include "ziv/core/context/response.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/router.h"
#include "ziv/core/sessions/manager.h"
#include "ziv/core/utils/utils.h"
#include "ziv/conn_record.h"
#include "ziv/server/listen/listen.h"
#include "ziv/server/tls/tls.h"

namespace ziv {

namespace logs = ziv::core::logs;
namespace config = ziv::core::config;
namespace http = ziv::core::http;
namespace lsn = ziv::server::listen;
using ziv::server::tls::ParseCertificate;
using ziv::server::tls::ParseCertificates;

WebServer::WebServer() = default;
WebServer::~WebServer() = default;

namespace {
// The session manager as the first shutdown listener: it removes every session.
class SessionShutdown final : public ServerShutdownListener {
 public:
  explicit SessionShutdown(std::shared_ptr<ziv::core::sessions::SessionManager> m) : m_(std::move(m)) {}
  void HandleServerShutdownEvent() override { m_->HandleServerShutdownEvent(); }

 private:
  // Shared ownership keeps the manager usable for as long as this adapter exists, whatever happens
  // to the WebServer.
  std::shared_ptr<ziv::core::sessions::SessionManager> m_;
};
// The slow-read guard's reading of a request body (ziv/core/context): its settings as they are now.
ziv::server::http1::BodyPace GuardPace() {
  namespace utils = ziv::core::utils;
  return {utils::SlowAttackContentLen(), utils::SlowAttackPayloadLen(), utils::SlowAttackPacketNum(),
          utils::SlowAttackReadWait()};
}
}  // namespace

// Keeps a pointer to conf, not a copy, so conf must outlive the server. If the sessions fail to
// initialise, out already holds the configuration and router but no session manager.
Error WebServer::NewWebServer(config::WebConf& conf, WebServer& out) {
  out.conf_ = &conf;
  out.mux_ = ziv::core::NewRouter(conf);
  if (conf.EnableGzip) ziv::core::context::InitGzip(conf.GzipConf);
  if (conf.EnableSession) {
    std::shared_ptr<ziv::core::sessions::SessionManager> m;
    // Sessions not logged in are counted per client: one client cannot fill the session store.
    auto clientIp = [](const http::Request& r) {
      std::string ip, port, vpn;
      GetClientIp(r, ip, port, vpn);
      return ip;
    };
    if (auto err = ziv::core::sessions::InitSession(conf.SessionConf, m, clientIp)) return err;
    out.sessionMgr_ = m;
    static std::vector<std::unique_ptr<SessionShutdown>> keep;  // lives as long as the process
    // The listener list stores raw pointers. Growth of this vector moves the unique_ptrs but not
    // the adapters, so registered addresses stay valid.
    keep.push_back(std::make_unique<SessionShutdown>(m));
    out.OnShutdownListener(keep.back().get());
  }
  return {};
}

void WebServer::SetHandler(Handler h) { handler_ = std::move(h); }

// Picks the handler set by SetHandler, then the router, then a plain 404. The choice is made when
// a listener is created, so a handler set later is used from the next start on.
Handler WebServer::MainHandler() {
  if (handler_) return handler_;
  if (mux_) {
    auto mux = mux_;
    return [mux](http::ResponseWriter& w, http::Request& r) { mux->ServeHTTP(w, r); };
  }
  return [](http::ResponseWriter& w, http::Request&) {
    w.GetHeader().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
  };
}

// The flag is set only after the listeners are up, so a failed start can simply be tried again,
// while a second start of a running server is an error.
Error WebServer::Start() {
  logs::Debug("[WebServer] web server start begin");
  if (started_.load()) return Error("[WebServer Start] web server is ready started");
  if (auto err = StartHTTPServer()) return err;
  started_.store(true);
  logs::Info("[WebServer] web server start end");
  return {};
}

// Brings up the main listener and then the redirect listener, all under serversMu_. If either
// fails, neither is left running.
Error WebServer::StartHTTPServer() {
  std::lock_guard<std::mutex> lk(serversMu_);
  if (httpServer_ && httpServer_->IsStarted()) return {};
  auto* listen = conf_ ? &conf_->ListenConf : nullptr;
  // Without a configuration the server listens on the Unix socket.
  bool overUds = !listen || listen->EnableOverUDS;
  // A body that the application keeps in memory whole (up to PostMaxMemory) is gathered before its
  // handler runs; the guard of requests without a login (which needs sessions) judges how it came.
  const int64_t most = conf_ ? conf_->PostMaxMemory : 0;
  // A negative limit is raised to 0 first, because -1 converted to size_t would become the largest
  // possible size. The guard is passed as a function, so its settings can be read anew at each
  // call.
  ziv::server::http1::SetBodyGathering(static_cast<size_t>(std::max<int64_t>(most, 0)),
                                       conf_ && conf_->EnableSession ? &GuardPace : nullptr);
  lsn::ConnRecords records{&ConnRecord, &ConnClose};
  httpServer_ = overUds ? lsn::NewUdsServer(listen, MainHandler(), records) : lsn::NewTlsServer(listen, MainHandler(), records);
  if (auto err = httpServer_->Start()) {
    httpServer_.reset();
    return err;
  }
  if (listen && listen->HTTPConf.EnableRedirect && !listen->EnableOverUDS) {
    auto r = lsn::NewRedirectServer(listen, records);
    if (auto err = r->Start()) {
      // The main listener is already running here and must be taken down, or the caller would get
      // an error while the port stays open.
      httpServer_->Stop();
      httpServer_.reset();
      return err;
    }
    redirectServer_ = r;
  }
  logs::Debug("[WebServer] http server start end");
  return {};
}

// Does nothing unless started_ is still true, so callers must clear the flag afterwards, not
// before. The servers are stopped in the reverse order of their start.
void WebServer::StopHTTPServer() {
  logs::Debug("[WebServer] https server stop begin");
  if (!started_.load()) {
    logs::Debug("[WebServer] web server is not started, can not stop https server");
    return;
  }
  std::lock_guard<std::mutex> lk(serversMu_);
  if (redirectServer_) {
    redirectServer_->Stop();
    redirectServer_.reset();
  }
  if (httpServer_) {
    httpServer_->Stop();
    httpServer_.reset();
  }
}

// Returns success without opening anything when the web server is not started or the redirect
// listener already runs. A stopped one that is still held is replaced.
Error WebServer::StartRedirectServer() {
  logs::Debug("[WebServer] redirect server start begin");
  if (!started_.load()) {
    logs::Debug("[WebServer] web server is not started, can't start redirect server");
    return {};
  }
  std::lock_guard<std::mutex> lk(serversMu_);
  if (redirectServer_ && redirectServer_->IsStarted()) return {};
  auto r = lsn::NewRedirectServer(conf_ ? &conf_->ListenConf : nullptr, lsn::ConnRecords{&ConnRecord, &ConnClose});
  if (auto err = r->Start()) return err;
  redirectServer_ = r;
  logs::Debug("[WebServer] redirect server start end");
  return {};
}

// Unlike StopHTTPServer, this keeps the stopped object; the IsStarted checks tell it apart from a
// running one.
void WebServer::StopRedirectServer() {
  logs::Debug("[WebServer] redirect server stop begin");
  if (!started_.load()) {
    logs::Debug("[WebServer] web server is not started, no need stop redirect server");
    return;
  }
  std::lock_guard<std::mutex> lk(serversMu_);
  if (redirectServer_ && redirectServer_->IsStarted()) {
    redirectServer_->Stop();
    logs::Debug("[WebServer] redirect server stop end");
  }
}

// Waits for the listeners to finish before the network side is stopped. With skipListeners they
// are not called, which lets sessions survive a restart, as the session listener would remove
// them.
void WebServer::Shutdown(bool skipListeners) {
  if (!started_.load()) return;
  if (!skipListeners) {
    std::vector<ServerShutdownListener*> ls;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The handlers run on a copy without the lock, so one of them may call OnShutdownListener
      // without a deadlock.
      ls = shutdownListeners_;
    }
    common::rt::WaitGroup wg;
    for (auto* l : ls) {
      // Counted before the task starts, so Wait cannot return while a task is yet to begin.
      // Capturing wg by reference relies on that wait too.
      wg.Add();
      if (!common::rt::Go("ShutdownHandler", [l, &wg] {
            struct Done {
              common::rt::WaitGroup& w;
              ~Done() { w.Done(); }
            } d{wg};
            l->HandleServerShutdownEvent();
          })) {
        // No task exists to call Done, and without this Wait would block forever.
        wg.Done();
      }
    }
    wg.Wait();
  }
  common::rt::WaitGroup stop;
  stop.Add();
  if (!common::rt::Go("StopHTTPServer", [this, &stop] {
        struct Done {
          common::rt::WaitGroup& w;
          ~Done() { w.Done(); }
        } d{stop};
        StopHTTPServer();
      })) {
    // If no task can be started, the stop runs on the calling thread instead.
    StopHTTPServer();
    stop.Done();
  }
  stop.Wait();
  // Cleared last, because StopHTTPServer returns early once the flag is false.
  started_.store(false);
}

// Also starts a server that was stopped. The listeners are created anew, so they receive the
// current handler and configuration.
Error WebServer::Restart() {
  logs::Debug("[WebServer] web server restart begin");
  if (started_.load()) Shutdown(true);
  auto err = Start();
  logs::Debug("[WebServer] web server restart end");
  return err;
}

// Applies a changed configuration by a restart; a stopped server stays stopped and counts as
// success.
Error WebServer::ValidConfig() {
  logs::Debug("[WebServer] web server valid begin");
  if (!started_.load()) {
    logs::Debug("[WebServer] web server not started, skip start");
    return {};
  }
  if (auto err = Restart()) {
    logs::Error("[WebServer] web server restart filed.");
    return err;
  }
  logs::Debug("[WebServer] web server valid end");
  return {};
}

// The pointer is not owned and must stay valid until the last Shutdown. A listener added twice is
// called twice, and since each call gets its own task, the order of registration is not the order
// of execution.
void WebServer::OnShutdownListener(ServerShutdownListener* l) {
  std::lock_guard<std::mutex> lk(mu_);
  shutdownListeners_.push_back(l);
}

// Returns false when sessions are not enabled, and the listener is then not registered.
bool WebServer::OnDestroyListener(SessionDestroyListener* l) {
  if (!sessionMgr_) return false;
  sessionMgr_->OnDestroyListener(l);
  return true;
}
bool WebServer::HasSessionManager() const { return sessionMgr_ != nullptr; }

// Empty while no main listener exists, for example after a failed start.
std::string WebServer::MainAddress() const {
  std::lock_guard<std::mutex> lk(serversMu_);
  return httpServer_ ? httpServer_->Address() : "";
}
std::string WebServer::RedirectAddress() const {
  std::lock_guard<std::mutex> lk(serversMu_);
  return redirectServer_ ? redirectServer_->Address() : "";
}

namespace {
// Creates the record on first use. The server certificate and the client authorities live in the
// same record and share its mutex.
config::TlsPersistence& Persistence(config::HTTPConfig& c) {
  if (!c.TLSPersistence) c.TLSPersistence = std::make_shared<config::TlsPersistence>();
  return *c.TLSPersistence;
}
}  // namespace

// The pair is parsed before anything is changed, so bad input leaves the configuration as it was.
Error WebServer::SetServerCertificate(std::string_view certPem, std::string_view keyPem) {
  if (!conf_) return Error("web server has no configuration");
  config::TlsCertificate cert;
  if (!ParseCertificate(certPem, keyPem, cert)) {
    // The previous certificate stays in use.
    logs::Error("Set crt and key error");
    return Error("Set crt and key error");
  }
  auto& h = conf_->ListenConf.HTTPConf;
  auto& p = Persistence(h);
  {
    std::lock_guard<std::mutex> lk(p.mu);
    p.Certificates.assign(1, cert);
  }
  // BuildTlsContext uses the in-memory certificate only when both file names are empty, so leaving
  // them set would hide the new one.
  h.TLSCertFile.clear();
  h.TLSKeyFile.clear();
  return {};
}

// Adds to the authorities already present; ResetCaCertificate must be called first to replace
// them. The store takes its own references, so the parsed list may go at the end.
void WebServer::SetCaCertificate(std::string_view pem) {
  if (!conf_) return;
  auto certs = ParseCertificates(pem);
  auto& p = Persistence(conf_->ListenConf.HTTPConf);
  std::lock_guard<std::mutex> lk(p.mu);
  if (!p.ClientCAs) p.ClientCAs = std::shared_ptr<X509_STORE>(X509_STORE_new(), X509_STORE_free);
  for (auto& c : certs) X509_STORE_add_cert(p.ClientCAs.get(), c.get());
}

void WebServer::ResetCaCertificate() {
  if (!conf_) return;
  auto& p = Persistence(conf_->ListenConf.HTTPConf);
  std::lock_guard<std::mutex> lk(p.mu);
  // Drops only this reference: a context that holds the store keeps it alive, and the next
  // SetCaCertificate begins a new one.
  p.ClientCAs.reset();
}

void WebServer::SetverifySSL(bool verify) {
  // The field is a plain bool, so atomic_ref is what lets this store run alongside the load in
  // IsVerifySSL.
  if (conf_) std::atomic_ref<bool>(conf_->ListenConf.HTTPConf.VerifyClientCert).store(verify);
}
bool WebServer::IsVerifySSL() const {
  return conf_ && std::atomic_ref<bool>(conf_->ListenConf.HTTPConf.VerifyClientCert).load();
}

}  // namespace ziv
