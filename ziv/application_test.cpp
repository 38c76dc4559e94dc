#include "ziv/application.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "common/rt/duration.h"

using namespace ziv;
using ziv::core::config::ConfigRecord;
using ziv::core::config::Configuration;

namespace {
// Services are called from several tasks at once (the shutdown listeners run concurrently), so the
// record of their calls is written under a lock.
std::vector<std::string>* g_calls;
std::mutex g_callsMu;
void Record(std::string call) {
  std::lock_guard lock(g_callsMu);
  g_calls->push_back(std::move(call));
}

struct AppRec : ConfigRecord {};

struct TestService : BaseService {
  TestService(std::string n, Error fail = {}) : BaseService(std::move(n)), fail_(std::move(fail)) {}
  Error Start(ConfigRecord* conf, Application& app) override {
    Record("start " + Name() + (conf ? " conf" : ""));
    return fail_;
  }
  void Exit() override { Record("exit " + Name()); }
  void HandleApplicationCloseEvent() override { Record("close " + Name()); }
  void HandleServerShutdownEvent() override { Record("shutdown " + Name()); }
  Error fail_;
};

// Init makes the process-wide session manager, whose ageing task keeps reading the configuration's
// session section; as in the process, every configuration therefore lives until the end.
Configuration& KeptConfiguration() {
  static auto* kept = new std::vector<std::unique_ptr<Configuration>>;
  return *kept->emplace_back(std::make_unique<Configuration>());
}

// Each test listens on a socket of its own: the test cases run as processes side by side, and two on
// the configured default path would take it from each other.
struct AppFixture : testing::Test {
  std::vector<std::string> calls;
  Configuration& conf = KeptConfiguration();
  Application app;
  void SetUp() override {
    g_calls = &calls;
    conf.WebConf.ListenConf.HTTPConf.Addr = "/tmp/h7app-" + std::to_string(::getpid()) + ".sock";
  }
  void TearDown() override { ::unlink(conf.WebConf.ListenConf.HTTPConf.Addr.c_str()); }
};
}  // namespace

TEST_F(AppFixture, InitOnceAndConfigRequired) {
  Application a;
  EXPECT_TRUE(a.Init(nullptr).Is(ErrConfigNil()));
  EXPECT_FALSE(a.Init(&conf));
  EXPECT_TRUE(a.Init(&conf).Is(ErrUnexpectedState()));
  EXPECT_EQ(a.GetState(), kStateInitialised);
}

TEST_F(AppFixture, AddServiceOnlyWhenInitialisedAndReplacesSameName) {
  TestService early("early");
  app.AddService(&early, nullptr);  // before Init: ignored
  ASSERT_FALSE(app.Init(&conf));
  TestService a("WebCfgService"), b("WebCfgService");
  AppRec r;
  app.AddService(&a, nullptr);
  app.AddService(&b, &r);
  ASSERT_EQ(app.Services().size(), 1u);
  EXPECT_EQ(app.Services()[0], &b);
  EXPECT_EQ(conf.ServiceConf["WebCfgService"], &r);
  EXPECT_EQ(conf.ServiceConf.count("early"), 0u);
}

TEST_F(AppFixture, StartsActiveServicesInOrderAndClosesAll) {
  conf.Active = {"Optional", "webcfgservice", "Unknown"};
  ASSERT_FALSE(app.Init(&conf));
  TestService opt("Optional"), off("NotListed"), wcfg("WebCfgService"), log("tolvLog");
  AppRec r;
  app.AddService(&opt, &r);
  app.AddService(&off, nullptr);
  app.AddService(&wcfg, nullptr);
  app.AddService(&log, nullptr);
  app.Wait();   // not running: returns at once
  app.Close();  // not running: logged only
  EXPECT_TRUE(calls.empty());
  ASSERT_FALSE(app.Start());
  EXPECT_EQ(calls, (std::vector<std::string>{"start Optional conf", "start WebCfgService", "start tolvLog"}));
  EXPECT_TRUE(app.Start().Is(ErrUnexpectedState()));
  calls.clear();
  app.Close();
  // Shutdown listeners run concurrently: compare them as a set, then the ordered rest.
  ASSERT_EQ(calls.size(), 12u);
  std::vector<std::string> shut(calls.begin(), calls.begin() + 4);
  std::sort(shut.begin(), shut.end());
  EXPECT_EQ(shut, (std::vector<std::string>{"shutdown NotListed", "shutdown Optional", "shutdown WebCfgService", "shutdown tolvLog"}));
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 4, calls.end()),
            (std::vector<std::string>{"exit Optional", "exit NotListed", "exit WebCfgService", "exit tolvLog", "close Optional",
                                      "close NotListed", "close WebCfgService", "close tolvLog"}));
  EXPECT_EQ(app.GetState(), kStateClosed);
  app.Wait();
}

TEST_F(AppFixture, FailingServiceStopsStartUp) {
  conf.Active = {"Bad"};
  ASSERT_FALSE(app.Init(&conf));
  TestService bad("Bad", Error("boom")), sec("SecurityService");
  app.AddService(&bad, nullptr);
  app.AddService(&sec, nullptr);
  Error err = app.Start();
  EXPECT_EQ(err.Text(), "boom");
  EXPECT_EQ(calls, (std::vector<std::string>{"start Bad"}));
  EXPECT_EQ(app.GetState(), kStateInitialised);
  EXPECT_FALSE(bad.IsStarted());
}

TEST(AlwaysActive, ExactNames) {
  for (auto n : {"tolvLog", "KeeperService", "AdminAuthService", "SecurityService", "WebCfgService"}) EXPECT_TRUE(IsAlwaysActive(n));
  for (auto n : {"PluginService", "tolvlog", "", "WebRpcService"}) EXPECT_FALSE(IsAlwaysActive(n));
}

namespace {
// Registers a route and filters from its Start, as every web service does.
struct RoutingService : BaseService {
  RoutingService() : BaseService("WebCfgService") {}
  Error Start(ConfigRecord*, Application& app) override {
    stateDuringStart = app.GetState();
    routeErr = app.Router("/api/Items/:id", std::make_shared<ziv::core::BaseController>());
    filterErr = app.Filter("/api/*", ziv::core::FilterBeforeAction, [](ziv::core::Transaction&) {});
    badPositionErr = app.Filter("/api/*", 4, [](ziv::core::Transaction&) {});
    return {};
  }
  uint32_t stateDuringStart = 0;
  Error routeErr, filterErr, badPositionErr;
};

bool HasGetRoute(const Application& app, std::string_view path) {
  const auto* trie = app.WebServer.Mux()->Trie("GET");
  return trie && trie->Search(path, nullptr) != nullptr;
}
}  // namespace

TEST_F(AppFixture, RouterAndFilterOnlyWhileServicesStart) {
  auto f = [](ziv::core::Transaction&) {};
  auto c = std::make_shared<ziv::core::BaseController>();
  // Before Init there is nothing to register on.
  EXPECT_TRUE(app.Router("/api/early", c).Is(ErrUnexpectedState()));
  EXPECT_TRUE(app.Filter("/api/*", 0, f).Is(ErrUnexpectedState()));

  ASSERT_FALSE(app.Init(&conf));
  RoutingService svc;
  app.AddService(&svc, nullptr);
  ASSERT_FALSE(app.Start());
  EXPECT_EQ(svc.stateDuringStart, kStateInitialised);
  EXPECT_FALSE(svc.routeErr) << svc.routeErr.Text();
  EXPECT_FALSE(svc.filterErr) << svc.filterErr.Text();
  EXPECT_TRUE(svc.badPositionErr.Is(ziv::core::ErrHookPosition()));  // reached the router
  EXPECT_TRUE(HasGetRoute(app, "/api/items/7"));

  // Once Start has finished the same calls are refused and register nothing.
  ASSERT_EQ(app.GetState(), kStateRunning);
  Error late = app.Router("/api/late", c);
  EXPECT_TRUE(late.Is(ErrUnexpectedState()));
  EXPECT_EQ(late.Text(), "unexpected application State");
  EXPECT_TRUE(app.Filter("/api/*", ziv::core::FilterBeforeRoute, f).Is(ErrUnexpectedState()));
  EXPECT_FALSE(HasGetRoute(app, "/api/late"));

  app.Close();
  EXPECT_TRUE(app.Router("/api/late", c).Is(ErrUnexpectedState()));
  EXPECT_TRUE(app.Filter("/api/*", 0, f).Is(ErrUnexpectedState()));
}

// A restart stops the listeners and starts new ones: over many restarts the process's descriptors do
// not grow. (Each start waits out its first second, scaled down in test builds.)
TEST_F(AppFixture, RestartsLeaveNoDescriptorBehind) {
  ASSERT_FALSE(app.Init(&conf));
  ASSERT_FALSE(app.Start());
  ASSERT_TRUE(app.WebServer.IsStarted());
  auto fds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
  ASSERT_FALSE(app.WebServer.Restart());  // whatever a first restart sets up once
  const auto before = fds();
  const int restarts = common::rt::kTimeScale >= 10 ? 100 : 10;
  for (int i = 0; i < restarts; ++i) ASSERT_FALSE(app.WebServer.Restart()) << i;
  EXPECT_EQ(fds(), before);
  EXPECT_TRUE(app.WebServer.IsStarted());
  app.Close();
}
