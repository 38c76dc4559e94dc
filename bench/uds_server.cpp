// The worker's web server on a Unix socket for bench/web_uds_bench.sh: the real application, web
// server, router, session manager and the security service's filters, plus one service whose
// controller answers a small JSON body at "/bench". Requests under "/denied/" are refused before login
// by the page-rights filter; under "/raised/" by the same check with the refusal thrown, the way a
// handler's Abort ends a request (for comparing the two in one run). "/user/bench" answers the same JSON
// body to a logged-in session only (the page-rights filter reads the session's login status);
// "/bench/login" marks the caller's session logged in, as the login exchange with the AAA service does
// (which this server does not speak). Like the worker, it runs on the
// profiling allocator with heap sampling on, unless the environment names a sampling period of its own
// (TCMALLOC_SAMPLE_PARAMETER=0: off). It logs what the worker's log service passes on (error lines,
// and the others while the debug switch is on: never here), to standard error. With a directory as its
// second argument, the static page service serves that directory's files under "/static/" (open before
// login, as the device's pages are). Runs until killed.
// Usage: uds_server [socket path [static directory]]   (default: the configured /tmp/web_server.sock)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <boost/describe.hpp>

#include "mgmt/monitor/memory/allocator.h"
#include "service/auth/pagerightctl/pagerightctl.h"
#include "service/security/security_service.h"
#include "service/staticfile/staticfile_service.h"
#include "ziv/application.h"
#include "ziv/core/config/config.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/router.h"
#include "ziv/core/sessions/session.h"

namespace {

struct BenchStatus {
  int64_t code = 0;
  std::string message = "ok";
  std::string device = "worker";
  int64_t uptime = 86400;
};
BOOST_DESCRIBE_STRUCT(BenchStatus, (), (code, message, device, uptime))

class BenchController final : public ziv::core::BaseController {
 public:
  void Get(ziv::core::context::Transaction& t) override { t.JSON(200, status_); }

 private:
  BenchStatus status_;
};

// Marks the session logged in (status 1, as after a successful login).
class LoginController final : public ziv::core::BaseController {
 public:
  void Get(ziv::core::context::Transaction& t) override {
    using ziv::core::sessions::Value;
    const auto& s = t.GetSession();
    if (!s) {
      t.JSON(500, status_);
      return;
    }
    s->Set("userName", Value::Text("admin"));
    s->Set("loginStatus", Value::Int(1));
    t.JSON(200, status_);
  }

 private:
  BenchStatus status_;
};

// The worker's log service sends its lines to the device's log sender; this one writes them out.
class BenchLog final : public ziv::core::logs::LogInterface {
 public:
  void Debug(const std::string& line) override { Write("Debug", line); }
  void Error(const std::string& line) override { Write("Error", line); }
  void Info(const std::string& line) override { Write("Info", line); }
  void Warn(const std::string& line) override { Write("Warn", line); }
  bool Wants(ziv::core::logs::Level l) const override { return Passes(ziv::core::logs::LevelName(l)); }

 private:
  static bool Passes(std::string_view level) {
    return ziv::core::logs::DebuggingAllowed(ziv::core::logs::kModuleProcess, level);
  }
  static void Write(std::string_view level, const std::string& line) {
    if (Passes(level)) ziv::core::logs::StdLog(line);
  }
};

class BenchService final : public ziv::BaseService {
 public:
  BenchService() : BaseService("BenchService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord*, ziv::Application& app) override {
    if (auto err = app.Router("/bench", std::make_shared<BenchController>())) return err;
    if (auto err = app.Router("/bench/login", std::make_shared<LoginController>())) return err;
    return app.Router("/user/bench", std::make_shared<BenchController>());
  }
};

}  // namespace

int main(int argc, char** argv) {
  mgmt::monitor::memory::StartHeapSampling();
  static BenchLog log;
  ziv::core::logs::SetSink(&log);
  ::signal(SIGPIPE, SIG_IGN);
  auto& conf = ziv::core::config::ProcessConfig();
  if (argc > 1) conf.WebConf.ListenConf.HTTPConf.Addr = argv[1];
  conf.Active.push_back("BenchService");
  static ziv::Application app;
  if (auto err = app.Init(&conf)) {
    std::fprintf(stderr, "init: %s\n", err.Text().c_str());
    return 1;
  }
  static service::security::SecurityService security;
  // The security filters run for the bench route as for any page that needs neither Referer nor token.
  auto& sec = service::security::ProcessSecurityServiceConfig();
  sec.ReferCheckExceptUrl = {"^/bench$", "^/bench/login$", "^/user/bench$", "^/static/"};
  sec.TokenCheckExceptUrl = {"^/bench$", "^/bench/login$", "^/user/bench$", "^/static/"};
  static BenchService bench;
  app.AddService(&security, &service::security::ProcessSecurityServiceConfig());
  app.AddService(&bench, nullptr);
  using service::auth::pagerightctl::rightCheckBeforeLogin;
  if (app.Filter("/denied/*", ziv::core::FilterBeforeRoute, &rightCheckBeforeLogin) ||
      app.Filter("/user/*", ziv::core::FilterBeforeRoute, &rightCheckBeforeLogin) ||
      app.Filter("/raised/*", ziv::core::FilterBeforeRoute, [](ziv::core::context::Transaction& t) {
        rightCheckBeforeLogin(t);
        if (t.Stopped()) t.Abort(404);
      })) {
    std::fprintf(stderr, "filters refused\n");
    return 1;
  }
  if (argc > 2) {
    auto pages = std::make_shared<service::staticfile::StaticController>(std::vector<std::string>{argv[2]}, 4);
    if (auto err = app.Router("/static/*", pages, {"get:SingleFileServe"})) {
      std::fprintf(stderr, "static route: %s\n", err.Text().c_str());
      return 1;
    }
  }
  if (auto err = app.Start()) {
    std::fprintf(stderr, "start: %s\n", err.Text().c_str());
    return 1;
  }
  for (;;) ::pause();
}
