/*
 * Sends the RPC commands through CmdChan and checks the listing before and after a local function
 * is registered, then the codes that give no answer.
 */
#include "mgmt/wcfg/worker/cfg/rpc_cmds.h"

#include <gtest/gtest.h>

#include "common/rpc/local_fetcher.h"

namespace mgmt::wcfg::worker::cfg {
namespace {

TEST(RpcCmds, FetchFunctionRowsAndTheCommandTable) {
  CmdChan c;
  // Has to run before the registration below, as the empty array is seen only while no function is
  // registered.
  EXPECT_EQ(c.ReceiveAndResponse("", "250E"), std::optional<std::string>("[]"));
  common::rpc::RegLocalFetchData(nullptr, common::rpc::FuncInfo{"getDefined", 0, "tolvfetcher", 8, 1});
  EXPECT_EQ(c.ReceiveAndResponse("ignored", "250E"),
            std::optional<std::string>(R"([{"FuncName":"getDefined","ServerType":0,"TaskName":"tolvfetcher","OpType":0,"SupportVsys":1}])"));
  // The servers' commands give no answer, whatever their payload.
  EXPECT_FALSE(c.ReceiveAndResponse("not json", "RPC1"));
  EXPECT_FALSE(c.ReceiveAndResponse("[]", "RPC1"));
  EXPECT_FALSE(c.ReceiveAndResponse(R"({"msg_type":2,"msg":"x"})", "RPC2"));
  EXPECT_FALSE(c.ReceiveAndResponse("[]", "rpc1"));
}

}  // namespace
}  // namespace mgmt::wcfg::worker::cfg
