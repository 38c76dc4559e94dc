#include "service/auth/processreq/processreq.h"

#include "service/auth/processreq/transport.h"

namespace service::auth::processreq {

namespace {
std::atomic<const config::AuthServiceConfig*> g_authConf{nullptr};
std::shared_ptr<authController> g_controller;  // written once by the start, before any request
}  // namespace

std::vector<BeforeLoginCheck>& beforeLoginCheckFunc() {
  static auto* l = new std::vector<BeforeLoginCheck>;
  return *l;
}

const config::AuthServiceConfig* AuthConfig() { return g_authConf.load(); }
std::shared_ptr<authController> AuthController() { return g_controller; }

common::rt::Error InitProcessReq(ziv::Application& app, const config::AuthServiceConfig& cfg) {
  // 1. The record for the request processing.
  g_authConf.store(&cfg);
  // 2. The controller and its routes.
  g_controller = std::make_shared<authController>();
  (void)app;
  // 3. The pre-login checks.
  // 4. The mail-link decipher library.
  // 5. The AAA send and logout tasks, the link to the AAA service (waits until it stands) and the
  // transaction counter.
  StartAuthTasks();
  if (auto err = initMesh()) return err;
  initNumGen();
  return {};
}

}  // namespace service::auth::processreq
