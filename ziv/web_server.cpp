#include "ziv/web_server.h"

#include "common/rt/go.h"
#include "common/rt/waitgroup.h"

namespace ziv {

Error WebServer::NewWebServer(ziv::core::config::WebConf& conf, WebServer& out) {
  out.conf_ = &conf;
  return {};
}

Error WebServer::Start() {
  started_.store(true);
  return {};
}

void WebServer::Shutdown(bool skipListeners) {
  if (!skipListeners) {
    std::vector<ServerShutdownListener*> ls;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ls = shutdownListeners_;
    }
    common::rt::WaitGroup wg;
    for (auto* l : ls) {
      wg.Add();
      if (!common::rt::Go("ShutdownHandler", [l, &wg] {
            struct Done {
              common::rt::WaitGroup& w;
              ~Done() { w.Done(); }
            } d{wg};
            l->HandleServerShutdownEvent();
          })) {
        wg.Done();
      }
    }
    wg.Wait();
  }
  started_.store(false);
}

Error WebServer::Restart() {
  Shutdown(true);
  return Start();
}

void WebServer::OnShutdownListener(ServerShutdownListener* l) {
  std::lock_guard<std::mutex> lk(mu_);
  shutdownListeners_.push_back(l);
}

bool WebServer::OnDestroyListener(SessionDestroyListener*) { return false; }
bool WebServer::HasSessionManager() const { return false; }

}  // namespace ziv
