#include "service/security/security_service.h"

#include "ziv/conn_record.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/router.h"
#include "ziv/core/sessions/session.h"

namespace service::security {

SecurityServiceConfig& ProcessSecurityServiceConfig() {
  static auto* r = new SecurityServiceConfig;
  return *r;
}

ziv::Error SecurityService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) {
  if (!conf) {
    return ziv::Error("the security service config is nil");
  }
  auto* c = dynamic_cast<SecurityServiceConfig*>(conf);
  if (!c) {
    return ziv::Error("Security service config format err ");
  }
  app_ = &app;
  auto* mux = app.WebServer.Mux();
  if (!mux) return ziv::Error("session socket limit hook fail");
  // Connection data into the session, with the per-session connection limit, for every request.
  if (auto err = mux->Filter("/*", ziv::core::FilterBeforeRoute, [](ziv::core::context::Transaction& t) {
        if (t.GetSession()) ziv::SetSession(t);
      })) {
    return err;
  }
  return {};
}

void SecurityService::HandleSessionDestroyEvent(const ziv::SessionPtr& s) {
  if (s) ziv::SessionOnAging(s->SessionID());
}

}  // namespace service::security
