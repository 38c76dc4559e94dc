#pragma once
// Master command "0512": the login-session time-out in minutes.
#include <string_view>

#include "mgmt/wcfg/worker/cfg/wcfg_service.h"

namespace mgmt::wcfg::worker::cfg {

// Gives logged-in sessions (state 1) a lifetime of N x 60 seconds, in the session manager and in the
// configuration's SessionLoginLifeTime. A payload that is not a decimal integer changes nothing.
Reply WcfgTimeOutCfg(std::string_view payload, std::string_view code);

}  // namespace mgmt::wcfg::worker::cfg
