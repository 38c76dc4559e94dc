#pragma once
// AdminAuthService: authenticates the device's administrators. Always started. Its start puts the
// pieces of the authentication together in a fixed order (Start in auth_service.cpp).
//
// The state it hands out exists from program load (the configuration record, the online list, the
// lock-out tables and policy, the CA names, the root-CA answer queue, the callback lists), so the
// master's displays and setters work while the start waits, and settings sent then stay in force.
#include "service/auth/config/config.h"
#include "ziv/application.h"
#include "ziv/service.h"

namespace service::auth {

using config::AuthServiceConfig;
using config::LoginPermissionRule;
using config::ProcessAuthServiceConfig;

class AdminAuthService final : public ziv::BaseService {
 public:
  AdminAuthService() : BaseService("AdminAuthService") {}
  // conf must be the AuthServiceConfig record: "the auth service config is nil" without one,
  // "the auth service config format error " for another kind.
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;
  // A destroyed logged-in session is logged out at the AAA service.
  void HandleSessionDestroyEvent(const ziv::SessionPtr& s) override;

 private:
  ziv::Application* app_ = nullptr;
};

}  // namespace service::auth
