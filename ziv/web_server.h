#pragma once
// The web server: its listeners, session manager, router and shutdown listeners.
#include <atomic>
#include <mutex>
#include <vector>

#include "ziv/service.h"

namespace ziv {

class WebServer {
 public:
  // Builds the web server from the web section (kept by reference, not copied).
  static Error NewWebServer(ziv::core::config::WebConf& conf, WebServer& out);

  Application* app = nullptr;

  Error Start();
  bool IsStarted() const { return started_.load(); }
  // Runs every shutdown listener (each on a task of its own, all awaited) unless skipListeners,
  // then stops the listeners.
  void Shutdown(bool skipListeners);
  // Stops the listeners without telling the shutdown listeners, then starts them again.
  Error Restart();
  void OnShutdownListener(ServerShutdownListener* l);
  // Registers a session-destroy listener with the session manager; false when there is none.
  bool OnDestroyListener(SessionDestroyListener* l);
  bool HasSessionManager() const;

 private:
  ziv::core::config::WebConf* conf_ = nullptr;
  std::atomic<bool> started_{false};
  std::mutex mu_;
  std::vector<ServerShutdownListener*> shutdownListeners_;
};

}  // namespace ziv
