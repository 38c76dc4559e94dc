#include "service/auth/auth_service.h"

#include "common/hsec/hsec.h"
#include "service/auth/authcallback/authcallback.h"
#include "service/auth/certificate/certificate.h"
#include "service/auth/pagerightctl/pagerightctl.h"
#include "service/auth/processreq/reconciliation.h"
#include "service/auth/processreq/processreq.h"
#include "service/auth/processreq/transport.h"
#include "service/auth/redirectctl/redirectctl.h"
#include "service/auth/userctl/userctl.h"
#include "ziv/core/logs/logs.h"

namespace service::auth {

ziv::Error AdminAuthService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) {
  if (!conf) {
    return ziv::Error("the auth service config is nil");
  }
  auto* c = dynamic_cast<AuthServiceConfig*>(conf);
  if (!c) {
    return ziv::Error("the auth service config format error ");
  }
  app_ = &app;
  // 1-5: the record, the controller and its routes, the pre-login checks, the AAA link.
  if (auto err = processreq::InitProcessReq(app, *c)) return err;
  // 6: the redirect filters.
  if (auto err = redirectctl::InitRedirect(app, *c)) return err;
  // 7: the online list's limit.
  userctl::InitUserCtl(c);
  // 8: the page rights.
  if (auto err = pagerightctl::PageRightInit(app, *c)) return err;
  // 9: the warning banner.
  config::SetBannerConfig(c);
  // 10: the reconciliation with the AAA service.
  processreq::InitReconciliation();
  // 11: the root-CA route.
  certificate::InitCertificateAuth(app, *c);
  // 12: the host-security callbacks.
  authcallback::AddLoginCallBack(&common::hsec::Login, "common::hsec::Login");
  authcallback::AddLogoutCallBack(&common::hsec::Logout, "common::hsec::Logout");
  return {};
}

void AdminAuthService::HandleSessionDestroyEvent(const ziv::SessionPtr& s) { processreq::OnSessionDestroy(s); }

}  // namespace service::auth
