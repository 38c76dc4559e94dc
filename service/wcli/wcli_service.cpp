/*
 * Serves the web command line: starting the service turns its configuration into a controller,
 * routes the configured paths to it and creates the channel pool. Each request then waits for one
 * of a limited number of permits, must belong to a session with a completed login, and is parsed
 * and checked before its commands run. The permit is held through all of this, so the limit covers
 * validation as well as execution.
 */
#include "service/wcli/wcli_service.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "common/fex/fex.h"
#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "common/tolvutils/ctx_values.h"
#include "service/wcli/wcli.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"

namespace service::wcli {

namespace logs = ziv::core::logs;
namespace fex = common::fex;

namespace {

constexpr int64_t kDefaultConcurrency = 10;

// Gives the permit back when the request ends, whatever happens.
struct Permit {
  common::tolvutils::Semaphore& s;
  ~Permit() { s.Release(); }
};

}  // namespace

WCLIServiceConfig& ProcessWCLIServiceConfig() {
  static auto* r = new WCLIServiceConfig;
  return *r;
}

WebCLIController::WebCLIController(int permits, std::shared_ptr<const ReplaceCmdMap> rules)
    : semaphore(permits), rules_(std::move(rules)) {
  AddAction("WCliServe", [this](Transaction& t) { WCliServe(t); });
}

void WebCLIController::WCliServe(Transaction& t) {
  common::rt::WillBlock();
  // Waits up to 15 seconds for a permit. The code below relies on Abort not returning, since
  // Permit would otherwise release a permit that was never taken.
  if (!semaphore.TryAcquire(common::rt::Seconds(15))) {
    logs::Warn("[webcli]flow limit");
    t.Abort(570);
  }
  Permit permit{semaphore};
  logs::Debug("[webcli]begin to exec cmd");
  // Commands run with the administrator's rights: only a session whose login is complete may send them.
  int status = 0;
  if (!t.GetSession() || common::tolvutils::GetValFromCtx(&t, "loginStatus", &status) || status != 1) t.Abort(571);
  // A fresh record for each request, because parsing appends to its command list.
  wcliRequestData req;
  if (auto err = wcliParseAndValidateReqParam(&t, *rules_, req)) return packResponseMsg(t, 400, err.Text());
  wcliExecCmd(t, req);
}

ziv::Error WCLIService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) {
  if (!conf) return ziv::Error("[webcli]config is nil");
  auto* c = dynamic_cast<WCLIServiceConfig*>(conf);
  // A negative number of requests cannot size the semaphore.
  if (!c || c->MaxConcurrency < 0) return ziv::Error("[webcli]config format error");
  // 0 becomes 10, and larger values are capped at INT_MAX because the semaphore takes an int.
  const int64_t permits = c->MaxConcurrency == 0 ? kDefaultConcurrency : std::min<int64_t>(c->MaxConcurrency, INT_MAX);
  auto controller = std::make_shared<WebCLIController>(static_cast<int>(permits), std::make_shared<const ReplaceCmdMap>(c->ReplaceCmdMap));
  for (const auto& p : c->WCliServePath) {
    if (app.Router(p, controller, {"post:WCliServe"})) return ziv::Error("[webcli]add router error");
  }
  app_ = &app;
  if (auto err = fex::InitByDefault(fex::WebCLI)) {
    const fex::Errno* n = fex::AsErrno(err);
    // Code "7000" does not stop the start and is only logged at debug level; other failures do,
    // although the routes are registered by then.
    if (!n || n->ErrorCode != "7000") {
      logs::Error("[webcli]failure to create cli pool, err=%s", err);
      return err;
    }
    logs::Debug("[webcli]%s", n->ErrorMsg);
  }
  return {};
}

}  // namespace service::wcli
