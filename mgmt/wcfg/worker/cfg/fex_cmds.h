#pragma once
// Master command "2510": the open management-object channels.
#include <string_view>
#include <vector>

#include "common/fex/fex.h"
#include "mgmt/wcfg/worker/cfg/wcfg_service.h"

namespace mgmt::wcfg::worker::cfg {

Reply WcfgDisChannel(std::string_view payload, std::string_view code);
// The rows as a JSON array of {"ChannelType","ChannelId","ChannelState","LastUpdateTime","UserName",
// "UserSessionId"} ("[]" when there are none).
std::string ChannelRowsJson(const std::vector<common::fex::ConnMonitor>& rows);

}  // namespace mgmt::wcfg::worker::cfg
