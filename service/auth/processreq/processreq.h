#pragma once
// The request processing of the authentication service: the controller of its routes, the list of
// pre-login checks, and the configuration record the actions read.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/rt/error.h"
#include "service/auth/authlimiter/authlimiter.h"
#include "service/auth/config/config.h"
#include "ziv/application.h"
#include "ziv/core/router.h"

namespace service::auth::processreq {

using ziv::core::context::Transaction;

// The lifetime a session is given back when a request has waited on it (a login, a logout, a challenge).
inline constexpr int64_t kAfterWaitLifeTime = 60;

// The controller of the authentication routes; its actions are added by name.
class authController : public ziv::core::BaseController {
 public:
  // One login at a time towards the AAA service, with a grace of 1 s.
  authlimiter::AuthLimiter Limiter{1};
  // Held for the whole of a password change and of a first-login account creation.
  std::mutex authGlobalMutex;
  // 1 while a mail-link decode runs, else 0 (changed by compare-and-swap).
  std::atomic<uint32_t> mailUrlStatus{0};
};

// A check run before a login is relayed; an error refuses the login.
using BeforeLoginCheck = std::function<common::rt::Error(Transaction&)>;
// The pre-login checks, in the order they run. Filled while the service starts, read afterwards.
std::vector<BeforeLoginCheck>& beforeLoginCheckFunc();

// The record every action reads (kept by the service start; nullptr before).
const config::AuthServiceConfig* AuthConfig();
void KeepAuthConfig(const config::AuthServiceConfig* cfg);
// The controller made by the service start (nullptr before).
std::shared_ptr<authController> AuthController();

// The client-address filter: a logged-in session used from another address than the one it logged in
// from is destroyed and the request answered 404 (also a logged-in request without an address).
void checkRemoteIP(Transaction& t);

// The request-processing half of the service start: keeps the record, makes the controller and
// registers its routes and the client-address filter, fills the pre-login checks, starts the AAA
// send and logout tasks and brings the link to the AAA service up (it returns only once the link
// stands). A route or filter registration error or a failed link set-up ends it.
common::rt::Error InitProcessReq(ziv::Application& app, const config::AuthServiceConfig& cfg);

}  // namespace service::auth::processreq
