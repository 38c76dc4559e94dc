/*
 * Turns the login status of a request into a redirect, a status reset, a 404 or nothing, for up to
 * three configured pages. InitRedirect stores the configuration and registers the filters; on a
 * request RunWithStatus reads the status and calls the page's filter, which asks a decision
 * function and hands the answer to Apply. The decision functions touch neither the transaction nor
 * the shared pointer, so they can be tested alone.
 */
#include "service/auth/redirectctl/redirectctl.h"

#include <atomic>

#include "common/tolvutils/ctx_values.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/http/http.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/router.h"
#include "ziv/core/sessions/session.h"

namespace service::auth::redirectctl {

namespace {

std::atomic<const config::AuthServiceConfig*> g_redirectConfig{nullptr};

// A query parameter present and not empty.
bool QueryParamSet(const Transaction& t, std::string_view name) {
  if (!t.Input.HttpRequest) return false;
  ziv::core::http::Values v;
  (void)ziv::core::http::ParseQueryInto(t.Input.HttpRequest->RawQuery, v);
  return !v.Get(name).empty();
}

void Apply(Transaction& t, Redirect r, const char* where) {
  const auto* cfg = g_redirectConfig.load();
  // Without a stored configuration there are no targets, so the request passes untouched.
  if (!cfg) return;
  switch (r) {
    case Redirect::kNothing:
      return;
    case Redirect::kToLogin:
      t.Redirect(302, cfg->LoginPage);
      return;
    case Redirect::kToDefault:
      t.Redirect(302, cfg->DefaultPage);
      return;
    case Redirect::kResetStatus:
      if (const auto& s = t.GetSession()) {
        s->Set("loginStatus", ziv::core::sessions::Value::Int(0));
      } else {
        ziv::core::http::Error(t.Output, std::string("nil session on ") + where, 500);
      }
      return;
    case Redirect::kNotFound:
      t.Stop(404);
  }
}

using PageFilter = void (*)(Transaction&, int);

void RunWithStatus(Transaction& t, PageFilter f) {
  int status = 0;
  // A true result means the read failed; status is set again in case the call had written to it.
  if (common::tolvutils::GetValFromCtx(&t, "loginStatus", &status)) status = 0;
  f(t, status);
}

}  // namespace

Redirect loginPageDecision(const config::AuthServiceConfig& cfg, int status, bool pavo, bool cloud) {
  // When the login page is also the mail decode page it is served whatever the status, so this
  // test must come before the status tests.
  if (cfg.MailDecodePage == cfg.LoginPage) return Redirect::kNothing;
  if (pavo) return Redirect::kNothing;
  // The cloud flag matters for status 1 only: status 3 with cloud set still falls through to
  // kResetStatus.
  if (status == 1) return cloud ? Redirect::kNothing : Redirect::kToDefault;
  if (status == 0) return Redirect::kNothing;
  return Redirect::kResetStatus;
}

Redirect rootPageDecision(int status) { return status == 1 ? Redirect::kToDefault : Redirect::kToLogin; }

// For status 0, GET gives kToLogin, POST is let through and PUT gives kNotFound; for status 1,
// POST and PUT both give kToDefault.
Redirect defaultPageDecision(int status, std::string_view method) {
  if (status == 1) return method == "GET" ? Redirect::kNothing : Redirect::kToDefault;
  if (method == "POST") return Redirect::kNothing;
  if (method == "GET") return Redirect::kToLogin;
  return Redirect::kNotFound;
}

void loginPageRedirect(Transaction& t, int status) {
  const auto* cfg = g_redirectConfig.load();
  if (!cfg) return;
  Apply(t, loginPageDecision(*cfg, status, QueryParamSet(t, "pavo"), QueryParamSet(t, "cloud")), "loginPageRedirect");
}

void rootPageRedirect(Transaction& t, int status) { Apply(t, rootPageDecision(status), "rootPageRedirect"); }

void defaultPageRedirect(Transaction& t, int status) {
  Apply(t, defaultPageDecision(status, t.Input.Method()), "defaultPageRedirect");
}

Error InitRedirect(ziv::Application& app, const config::AuthServiceConfig& cfg) {
  // Only the address is kept, so cfg must outlive the filters. It is stored before they are
  // registered, so the first request already finds it.
  g_redirectConfig.store(&cfg);
  const std::pair<const std::string*, PageFilter> pages[] = {
      {&cfg.LoginPage, &loginPageRedirect}, {&cfg.RootPage, &rootPageRedirect}, {&cfg.DefaultPage, &defaultPageRedirect}};
  for (const auto& [page, f] : pages) {
    if (page->empty()) continue;
    // The closure holds its own copy of the function pointer, because pages is gone once
    // InitRedirect returns.
    if (Error err = app.Filter(*page, ziv::core::FilterBeforeAction, [f = f](Transaction& t) { RunWithStatus(t, f); })) {
      return err;
    }
  }
  return {};
}

}  // namespace service::auth::redirectctl
