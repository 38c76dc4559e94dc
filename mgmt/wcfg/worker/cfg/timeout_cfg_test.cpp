/*
 * Sends "0512" payloads through the command handler and checks the logged-in lifetime in both
 * places that hold it, the session manager and the configuration. The manager is built on conf,
 * and the started service hands handlers the application that points to the same conf.
 */
#include "mgmt/wcfg/worker/cfg/timeout_cfg.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "ziv/core/sessions/manager.h"

using namespace mgmt::wcfg::worker::cfg;

TEST(WcfgTimeOutCfg, SetsLoginLifetimeInMinutes) {
  ziv::core::config::Configuration conf;
  ziv::core::sessions::SessionManagerPtr m;
  ASSERT_FALSE(ziv::core::sessions::InitSession(conf.WebConf.SessionConf, m));
  CmdChan c;

  // Before the service has kept the application nothing changes.
  EXPECT_FALSE(c.ReceiveAndResponse("15", "0512"));
  EXPECT_EQ(m->GetSessionLifeTime(1), 600);

  ziv::Application app;
  app.Config = &conf;
  WebCfgService svc;
  (void)svc.Start(nullptr, app);

  struct Case {
    std::string payload;
    int64_t want;  // seconds afterwards
  } cases[] = {
      {"15", 900}, {"abc", 900}, {"", 900}, {" 5", 900}, {"5 ", 900}, {"1.5", 900},
      {"99999999999999999999", 900}, {"+2", 120}, {"0", 0}, {"-3", -180},
      // A product beyond 64 bits saturates instead of wrapping to the other sign.
      {"153722867280912931", INT64_MAX}, {"-153722867280912931", INT64_MIN}, {"153722867280912930", 9223372036854775800},
      {"10", 600},
  };
  // The cases share one manager and build on each other: "abc" expects 900 only because "15" set
  // 15 x 60 just before, so reordering them changes the expected values.
  for (const auto& k : cases) {
    EXPECT_FALSE(c.ReceiveAndResponse(k.payload, "0512")) << k.payload;
    EXPECT_EQ(m->GetSessionLifeTime(1), k.want) << "'" << k.payload << "'";
    EXPECT_EQ(conf.WebConf.SessionConf.LoadSessionLoginLifeTime(), k.want) << "'" << k.payload << "'";
    // Sessions in state 0 keep their own 60 seconds.
    EXPECT_EQ(m->GetSessionLifeTime(0), 60);
  }
}
