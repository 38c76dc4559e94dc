#include "ziv/application.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace ziv;
using ziv::core::config::ConfigRecord;
using ziv::core::config::Configuration;

namespace {
std::vector<std::string>* g_calls;

struct Rec : ConfigRecord {};

struct TestService : BaseService {
  TestService(std::string n, Error fail = {}) : BaseService(std::move(n)), fail_(std::move(fail)) {}
  Error Start(ConfigRecord* conf, Application& app) override {
    g_calls->push_back("start " + Name() + (conf ? " conf" : ""));
    return fail_;
  }
  void Exit() override { g_calls->push_back("exit " + Name()); }
  void HandleApplicationCloseEvent() override { g_calls->push_back("close " + Name()); }
  void HandleServerShutdownEvent() override { g_calls->push_back("shutdown " + Name()); }
  Error fail_;
};

struct AppFixture : testing::Test {
  std::vector<std::string> calls;
  Configuration conf;
  Application app;
  void SetUp() override { g_calls = &calls; }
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
  Rec r;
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
  Rec r;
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
