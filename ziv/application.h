#pragma once
// The worker's single application object: state machine, service registry, web server, close listeners.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/rt/waitgroup.h"
#include "ziv/core/router.h"
#include "ziv/service.h"
#include "ziv/web_server.h"

namespace ziv {

enum AppState : uint32_t { kStateNew = 0, kStateInitialised = 1, kStateRunning = 2, kStateClosing = 3, kStateClosed = 4 };

// The package's fixed errors.
const Error& ErrUnexpectedState();  // "unexpected application State"
const Error& ErrConfigNil();         // "application config is nil"

// The five services started whatever the configuration says.
bool IsAlwaysActive(const std::string& name);

class Application {
 public:
  ziv::core::config::Configuration* Config = nullptr;
  ::ziv::WebServer WebServer;

  Error Init(ziv::core::config::Configuration* conf);
  void AddService(Service* s, ziv::core::config::ConfigRecord* conf);
  Error Start();
  Error StartWebServer();
  // Registers a controller route (optional method-mapping texts) or a filter (position 0..3, optional
  // flags returnOnOutput, resetParams) on the web server's router. Only while the state is 1 (the
  // services' Start), else "unexpected application State".
  Error Router(std::string_view pattern, ziv::core::ControllerPtr c, const std::vector<std::string>& mappings = {});
  Error Filter(std::string_view pattern, int64_t pos, ziv::core::FilterFunc f, const std::vector<bool>& flags = {});
  Error RestartWebServer();
  void StopWebServer();
  // Once running: until the application is closed (Close has ended, whoever called it).
  void Wait();
  // Running -> closing -> closed; from another state, or when another caller closes, nothing.
  void Close();
  bool IsServiceActive(const std::string& name) const;
  bool IsState(uint32_t s) const { return State.load() == s; }
  uint32_t GetState() const { return State.load(); }
  const std::vector<Service*>& Services() const { return services_; }

  std::atomic<uint32_t> State{kStateNew};
  // Runs first in Start: the memory throttle (installed by the process wiring).
  std::function<void(Application&)> startHook;

 private:
  Error startService();
  void stopService();

  std::vector<Service*> services_;
  std::vector<AppCloseListener*> closeListeners_;
  common::rt::WaitGroup wg_;
};

}  // namespace ziv
