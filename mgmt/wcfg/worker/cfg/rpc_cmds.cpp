/*
 * Answers the listing command with a JSON array holding one object for each registered fetch
 * function, written straight into a string by a JsonWriter.
 */
#include "mgmt/wcfg/worker/cfg/rpc_cmds.h"

#include "common/rpc/fetch.h"
#include "common/rpc/local_fetcher.h"
#include "common/rt/json_writer.h"
#include "ziv/core/logs/logs.h"

namespace mgmt::wcfg::worker::cfg {

namespace logs = ziv::core::logs;

std::string RpcInfoRowsJson() {
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginArray();
  // The operation type comes in apart from f so that local rows can replace it: a local function
  // registered with 8 is still listed with 0.
  auto row = [&](const common::rpc::FuncInfo& f, int32_t opType) {
    w.BeginObject();
    w.Key("FuncName").String(f.FuncName);
    w.Key("ServerType").Int(f.ServerType);
    w.Key("TaskName").String(f.TaskName);
    w.Key("OpType").Int(opType);
    w.Key("SupportVsys").Int(f.SupportVsys);
    w.EndObject();
  };
  for (const auto& f : common::rpc::GetFuncInfos()) row(f, f.OpType);
  for (const auto& f : common::rpc::GetLocalFuncInfos()) row(f, 0);
  w.EndArray();
  return out;
}

Reply WcfgDisRpcInfo(std::string_view, std::string_view) {
  logs::Info("[wcfg] WcfgDisRpcInfo start.");
  return RpcInfoRowsJson();
}

}  // namespace mgmt::wcfg::worker::cfg
