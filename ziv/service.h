#pragma once
// The interface every feature of the worker implements, and its listener interfaces.
#include <memory>
#include <string>

#include "common/rt/error.h"
#include "ziv/core/config/config.h"
#include "ziv/core/sessions/manager.h"
#include "ziv/server/listen/listen.h"

namespace ziv::core::sessions {
class Session;
}

namespace ziv {

class Application;
using Error = common::rt::Error;
using SessionPtr = std::shared_ptr<ziv::core::sessions::Session>;

class AppCloseListener {
 public:
  virtual ~AppCloseListener() = default;
  virtual void HandleApplicationCloseEvent() = 0;
};

class ServerShutdownListener {
 public:
  virtual ~ServerShutdownListener() = default;
  virtual void HandleServerShutdownEvent() = 0;
};

using SessionDestroyListener = ziv::core::sessions::SessionDestroyListener;

class Service : public AppCloseListener, public ServerShutdownListener, public SessionDestroyListener {
 public:
  virtual void Exit() = 0;
  virtual bool IsStarted() const = 0;
  virtual std::string Name() const = 0;
  virtual void SetStarted() = 0;
  // conf: the service's configuration record (nullptr for none).
  virtual Error Start(ziv::core::config::ConfigRecord* conf, Application& app) = 0;
};

// Defaults: name and started flag; Exit and the event handlers do nothing.
class BaseService : public Service {
 public:
  explicit BaseService(std::string name) : name_(std::move(name)) {}
  void Exit() override {}
  void HandleApplicationCloseEvent() override {}
  void HandleServerShutdownEvent() override {}
  void HandleSessionDestroyEvent(const SessionPtr&) override {}
  bool IsStarted() const override { return start_; }
  std::string Name() const override { return name_; }
  void SetStarted() override { start_ = true; }

 private:
  bool start_ = false;
  std::string name_;
};

// A listener of the web server.
// A listener of the web server (the transport's listen package).
using Server = ziv::server::listen::Server;

}  // namespace ziv
