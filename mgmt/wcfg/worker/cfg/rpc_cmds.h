#pragma once
// Master commands of the RPC fetch servers: "RPC1" and "RPC2" go to the RPC package; "250E" lists
// the registered remote and local fetch functions.
#include <string_view>

#include "mgmt/wcfg/worker/cfg/wcfg_service.h"

namespace mgmt::wcfg::worker::cfg {

Reply WcfgDisRpcInfo(std::string_view payload, std::string_view code);
// The rows of "250E": the remote functions, then the local ones with operation type 0.
std::string RpcInfoRowsJson();

}  // namespace mgmt::wcfg::worker::cfg
