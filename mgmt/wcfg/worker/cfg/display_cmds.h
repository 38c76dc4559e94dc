#pragma once
// Master displays of the sessions ("2DA6", "2563", "255B") and of the task and memory tables ("2cc5",
// "2557"). They ignore their payload.
#include <string_view>

#include "mgmt/wcfg/worker/cfg/wcfg_service.h"

namespace mgmt::wcfg::worker::cfg {

Reply WcfgSessionStatus(std::string_view payload, std::string_view code);
Reply WcfgSessionConnStatus(std::string_view payload, std::string_view code);
Reply WcfgSessionBrief(std::string_view payload, std::string_view code);
Reply WcfgDisMemUsage(std::string_view payload, std::string_view code);
Reply WcfgDisTaskTable(std::string_view payload, std::string_view code);

}  // namespace mgmt::wcfg::worker::cfg
