/*
 * Takes the worker through its life: Init binds the configuration and web server, Start runs the
 * active services and then the server, and Close undoes this. State gates the calls: services,
 * routes and filters are accepted only after Init and until Start has finished. Services are kept
 * as plain pointers that are never deleted here, so they must live until Close is done. The wait
 * group lets Wait block until Close has ended.
 */
#include "ziv/application.h"

#include <algorithm>

#include "common/rt/go.h"
#include "ziv/core/logs/logs.h"

namespace ziv {

namespace logs = ziv::core::logs;

const Error& ErrUnexpectedState() {
  static const Error e("unexpected application State");
  return e;
}
const Error& ErrConfigNil() {
  static const Error e("application config is nil");
  return e;
}

// The match is exact and case-sensitive: "tolvlog" is not in the list.
bool IsAlwaysActive(const std::string& name) {
  static const char* kAlways[] = {"tolvLog", "KeeperService", "AdminAuthService", "SecurityService", "WebCfgService"};
  return std::any_of(std::begin(kAlways), std::end(kAlways), [&](const char* n) { return name == n; });
}

Error Application::Init(ziv::core::config::Configuration* conf) {
  if (State.load() != kStateNew) return ErrUnexpectedState();
  if (!conf) return ErrConfigNil();
  Config = conf;
  // The state moves on only after this succeeds, so a failed Init leaves it new and Init can be
  // called again.
  if (auto err = ::ziv::WebServer::NewWebServer(conf->WebConf, WebServer)) return err;
  WebServer.app = this;
  State.store(kStateInitialised);
  return {};
}

void Application::AddService(Service* s, ziv::core::config::ConfigRecord* conf) {
  if (!s) return;
  if (State.load() != kStateInitialised) {
    logs::Info("[add service] application uninitialized, can not add service");
    return;
  }
  std::string name = s->Name();
  // The record is stored under the service's name, so for a repeated name the later one is used.
  if (Config) Config->ServiceConf[name] = conf;
  closeListeners_.push_back(s);
  WebServer.OnShutdownListener(s);
  if (WebServer.HasSessionManager()) WebServer.OnDestroyListener(s);
  for (auto& existing : services_) {
    if (existing->Name() == name) {
      // Replacing in place keeps the earlier service's position in the start order.
      existing = s;
      logs::Info("[add service] update %s\t\n", name);
      return;
    }
  }
  services_.push_back(s);
  logs::Info("[add service] add %s", name);
}

bool Application::IsServiceActive(const std::string& name) const {
  if (IsAlwaysActive(name)) return true;
  if (!Config) return false;
  return std::find(Config->Active.begin(), Config->Active.end(), name) != Config->Active.end();
}

Error Application::Start() {
  if (State.load() != kStateInitialised) return ErrUnexpectedState();
  if (startHook) startHook(*this);
  // The state is still initialised here, which is what lets services register routes and filters
  // from their own Start.
  if (auto err = startService()) {
    logs::Error("[Application Start] startService error = %s", err);
    return err;
  }
  // A web server failure is only logged: the application still becomes running, and StartWebServer
  // can be called again later.
  if (auto err = StartWebServer()) {
    logs::Error("[Application Start] startWebService error = %s", err);
  }
  // The count is raised before the state is published; the other way round, a Wait in between
  // would find a zero count and return at once.
  wg_.Add(1);
  State.store(kStateRunning);
  logs::Info("[Application Start] application start end");
  return {};
}

Error Application::startService() {
  for (Service* s : services_) {
    // After a failed Start the state stays initialised and the services already started stay up,
    // so a second Start resumes at the one that failed.
    if (s->IsStarted()) continue;
    std::string name = s->Name();
    if (!IsServiceActive(name)) continue;
    // A service without a stored record is started with null and has to cope with that itself.
    ziv::core::config::ConfigRecord* conf = nullptr;
    if (Config) {
      auto it = Config->ServiceConf.find(name);
      if (it != Config->ServiceConf.end()) conf = it->second;
    }
    if (auto err = s->Start(conf, *this)) {
      logs::Error("[application start service] start %s error=%s", name, err);
      return err;
    }
    s->SetStarted();
    logs::Info("[application start service] start %s success", name);
  }
  return {};
}

Error Application::StartWebServer() {
  auto st = State.load();
  if (st != kStateInitialised && st != kStateRunning) return ErrUnexpectedState();
  // Makes a repeated call harmless, including one made while the application is running.
  if (WebServer.IsStarted()) return {};
  if (auto err = WebServer.Start()) {
    logs::Error("[Application StartWebServer] web server start error: %s", err);
    return err;
  }
  return {};
}

void Application::StopWebServer() {
  // Only closed is turned away: Close calls this while the state is closing, and the shutdown must
  // still happen then.
  if (State.load() == kStateClosed) {
    logs::Error("[Application StopWebServer] application state is ready closed");
    return;
  }
  WebServer.Shutdown(false);
}

Error Application::RestartWebServer() {
  if (State.load() == kStateClosed) return ErrUnexpectedState();
  auto* ws = &WebServer;
  // Returns as soon as the task is launched, so the outcome of the restart is not reported to the
  // caller. The task holds a pointer into this object, which must outlive it.
  if (!common::rt::Go("RestartWebServer", [ws] { ws->Restart(); })) return Error("cannot start the web server restart task");
  return {};
}

void Application::Wait() {
  // Before running there is nothing to wait for. After closing has ended the count is zero, so
  // Wait returns at once.
  if (State.load() < kStateRunning) return;
  wg_.Wait();
}

void Application::stopService() {
  for (Service* s : services_) {
    // Every registered service gets Exit, including those that were inactive and never started.
    s->Exit();
    logs::Debug("[application stop service] stop %s success", s->Name());
  }
  services_.clear();
}

void Application::Close() {
  uint32_t running = kStateRunning;
  // The exchange lets exactly one caller close; a second one returns at once without waiting for
  // the first to finish.
  if (!State.compare_exchange_strong(running, kStateClosing)) {
    logs::Info("[Application Close] current state is not running, can not close");
    return;
  }
  // The order matters: the web server stops before the services behind it exit, and the close
  // listeners hear of it last. The closed state is stored before the count drops, so whoever wakes
  // from Wait sees it.
  StopWebServer();
  stopService();
  for (auto* l : closeListeners_) l->HandleApplicationCloseEvent();
  State.store(kStateClosed);
  wg_.Done();
}

Error Application::Router(std::string_view pattern, ziv::core::ControllerPtr c, const std::vector<std::string>& mappings) {
  if (State.load() != kStateInitialised) return ErrUnexpectedState();
  ziv::core::Router* r = WebServer.Mux();
  if (!r) return Error("web server has no router");
  return r->AddController(pattern, std::move(c), mappings);
}

Error Application::Filter(std::string_view pattern, int64_t pos, ziv::core::FilterFunc f, const std::vector<bool>& flags) {
  if (State.load() != kStateInitialised) return ErrUnexpectedState();
  ziv::core::Router* r = WebServer.Mux();
  if (!r) return Error("web server has no router");
  // The position is not checked here; the router rejects one outside 0 to 3, such as 4.
  return r->Filter(pattern, pos, std::move(f), flags);
}

}  // namespace ziv
