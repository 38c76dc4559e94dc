#pragma once
// Redirects by login status on three configured pages (filters after the route look-up): the login
// page sends a logged-in browser to the default page (unless it asks for the cloud entry) and drops a
// pending password change or challenge back to status 0; the root page sends to the default or the
// login page; the default page sends a browser that is not logged in to the login page. Targets are
// the configured pages as spelled: no request value reaches a Location.
#include <string>
#include <string_view>

#include "common/rt/error.h"
#include "service/auth/config/config.h"
#include "ziv/application.h"

namespace ziv::core::context {
class Transaction;
}

namespace service::auth::redirectctl {

using common::rt::Error;
using ziv::core::context::Transaction;

// What a page's filter does with a request.
enum class Redirect {
  kNothing,      // the page is served
  kToLogin,      // 302 to LoginPage
  kToDefault,    // 302 to DefaultPage
  kResetStatus,  // "loginStatus" becomes 0 and the page is served
  kNotFound,     // the request is aborted with 404
};

// The decisions, given the login status and the request's traits.
Redirect loginPageDecision(const config::AuthServiceConfig& cfg, int status, bool pavo, bool cloud);
Redirect rootPageDecision(int status);
Redirect defaultPageDecision(int status, std::string_view method);

// The filters (the login status read from the session; absent or not an integer: 0).
void loginPageRedirect(Transaction& t, int status);
void rootPageRedirect(Transaction& t, int status);
void defaultPageRedirect(Transaction& t, int status);

// Keeps the record and registers a filter on each of LoginPage, RootPage and DefaultPage that is
// configured; the first registration error is returned.
Error InitRedirect(ziv::Application& app, const config::AuthServiceConfig& cfg);

}  // namespace service::auth::redirectctl
