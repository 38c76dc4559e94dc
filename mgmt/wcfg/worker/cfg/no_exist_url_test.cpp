/*
 * Sends the command through CmdChan and checks its effect, first on the stored policy and then on
 * a router's answers. The policy outlives each channel and router, so the tests set it themselves
 * before relying on it.
 */
#include "mgmt/wcfg/worker/cfg/no_exist_url.h"

#include <gtest/gtest.h>

#include "ziv/core/http/testing.h"
#include "ziv/core/router.h"

using namespace mgmt::wcfg::worker::cfg;
namespace ht = ziv::core::http::testing;

TEST(WcfgNoExistUrl, PayloadTable) {
  CmdChan c;
  struct Case {
    std::string payload;
    // Each "1" before an off case turns the policy on again, so the following false shows a real
    // change and not a leftover.
    bool on;
  } cases[] = {{"1", true}, {"0", false}, {"1", true}, {"1 ", false}, {"1", true},
               {"01", false}, {"1", true}, {"true", false}, {"1", true}, {"", false}};
  for (const auto& k : cases) {
    EXPECT_FALSE(c.ReceiveAndResponse(k.payload, "0511")) << k.payload;
    EXPECT_EQ(ziv::core::NoExistUrlPolicy(), k.on) << "'" << k.payload << "'";
  }
}

// "0511" turns an unknown URL into an empty 200 answer of the router.
TEST(WcfgNoExistUrl, RouterAnswersEmpty200) {
  ziv::core::config::WebConfig conf;
  conf.EnableSession = false;
  ziv::core::Router router(conf);
  auto serve = [&] {
    ht::TestRequest tr("GET", "/no/such/page");
    ht::RecordingWriter w;
    router.ServeHTTP(w, tr.req);
    return w;
  };
  CmdChan c;
  c.ReceiveAndResponse("0", "0511");
  EXPECT_EQ(serve().status, 404);
  c.ReceiveAndResponse("1", "0511");
  auto w = serve();
  EXPECT_EQ(w.status, 0);  // nothing written: the HTTP layer answers 200 with an empty body
  EXPECT_EQ(w.body, "");
  // The same router answers 404 again, so it reads the policy on each request; this also leaves
  // the policy off for later tests.
  c.ReceiveAndResponse("", "0511");
  EXPECT_EQ(serve().status, 404);
}
