/*
 * Sends the command through the command table with no channel open, then compares one hand-made
 * row's rendering byte for byte.
 */
#include "mgmt/wcfg/worker/cfg/fex_cmds.h"

#include <gtest/gtest.h>

#include "ziv/core/logs/capture.h"

namespace mgmt::wcfg::worker::cfg {
namespace {

TEST(FexCmds, ChannelRowsAndTheCommandTable) {
  auto& log = ziv::core::logs::testing::Capture();
  CmdChan c;
  EXPECT_EQ(c.ReceiveAndResponse("ignored", "2510"), std::optional<std::string>("[]"));
  EXPECT_TRUE(log.Has("[wcfg] WcfgDisChannel start."));
  // The id 0x80008020 is 2147516448, above the signed 32-bit maximum, so a signed rendering would
  // show; the "<" must come out escaped.
  common::fex::ConnMonitor r{"WebCLI", 0x80008020u, "Idle", "2024-01-02 03:04:05", "a<b", "abc***xyz"};
  EXPECT_EQ(ChannelRowsJson({r}),
            R"([{"ChannelType":"WebCLI","ChannelId":2147516448,"ChannelState":"Idle","LastUpdateTime":"2024-01-02 03:04:05",)"
            R"("UserName":"a\u003cb","UserSessionId":"abc***xyz"}])");
}

}  // namespace
}  // namespace mgmt::wcfg::worker::cfg
