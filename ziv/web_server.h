#pragma once
// The web server: its listeners, session manager, router and shutdown listeners.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ziv/core/http/http.h"
#include "ziv/service.h"

namespace ziv::core {
class Router;
}
namespace ziv::core::sessions {
class SessionManager;
}

namespace ziv {

// A request handler of a listener.
using Handler = std::function<void(ziv::core::http::ResponseWriter&, ziv::core::http::Request&)>;

class WebServer {
 public:
  WebServer();
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Builds the web server from the web section (kept by reference, not copied): the router with its
  // transaction pool, response compression and the session manager (the first shutdown listener).
  static Error NewWebServer(ziv::core::config::WebConf& conf, WebServer& out);

  Application* app = nullptr;

  Error Start();
  bool IsStarted() const { return started_.load(); }
  // Runs every shutdown listener (each on a task of its own, all awaited) unless skipListeners,
  // then stops the listeners.
  void Shutdown(bool skipListeners);
  // Stops the listeners without telling the shutdown listeners, then starts them again.
  Error Restart();
  // Restarts a started web server so that changed listener settings apply.
  Error ValidConfig();

  Error StartHTTPServer();
  void StopHTTPServer();
  Error StartRedirectServer();
  void StopRedirectServer();

  void OnShutdownListener(ServerShutdownListener* l);
  // Registers a session-destroy listener with the session manager; false when there is none.
  bool OnDestroyListener(SessionDestroyListener* l);
  bool OnSessionDestroyListener(SessionDestroyListener* l) { return OnDestroyListener(l); }
  bool HasSessionManager() const;

  // The router (null until NewWebServer) and the session manager (null when sessions are off).
  ziv::core::Router* Mux() const { return mux_.get(); }
  ziv::core::sessions::SessionManager* SessionMgr() const { return sessionMgr_.get(); }

  // The main listener's handler: the router unless one is set here (tests, benchmarks).
  void SetHandler(Handler h);

  // In-memory certificates, used at the next listener start (Restart).
  // A pair that does not parse logs "Set crt and key error" and keeps the previous certificate.
  Error SetServerCertificate(std::string_view certPem, std::string_view keyPem);
  // Adds every certificate of the PEM text to the client CA pool (created when absent).
  void SetCaCertificate(std::string_view pem);
  void ResetCaCertificate();
  void SetverifySSL(bool verify);
  bool IsVerifySSL() const;

  // Addresses of the running listeners ("" when none).
  std::string MainAddress() const;
  std::string RedirectAddress() const;

 private:
  Handler MainHandler();

  ziv::core::config::WebConf* conf_ = nullptr;
  std::shared_ptr<ziv::core::Router> mux_;
  std::shared_ptr<ziv::core::sessions::SessionManager> sessionMgr_;
  Handler handler_;
  std::atomic<bool> started_{false};
  std::mutex mu_;
  std::vector<ServerShutdownListener*> shutdownListeners_;
  mutable std::mutex serversMu_;
  std::shared_ptr<Server> httpServer_;
  std::shared_ptr<Server> redirectServer_;
};

}  // namespace ziv
