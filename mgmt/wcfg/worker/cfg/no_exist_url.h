#pragma once
// Master command "0511": the non-existent-URL policy of the router.
#include <string_view>

#include "mgmt/wcfg/worker/cfg/wcfg_service.h"

namespace mgmt::wcfg::worker::cfg {

// Switches the policy on when the payload is exactly "1", off for any other payload. No answer.
Reply WcfgNoExistUrlPolicy(std::string_view payload, std::string_view code);

}  // namespace mgmt::wcfg::worker::cfg
