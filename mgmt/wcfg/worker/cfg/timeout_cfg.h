#pragma once
// Master command "0512": the login-session time-out in minutes.
#include <cstdint>
#include <string_view>

#include "mgmt/wcfg/worker/cfg/wcfg_service.h"

namespace mgmt::wcfg::worker::cfg {

// Gives logged-in sessions (state 1) a lifetime of N x 60 seconds, in the session manager and in the
// configuration's SessionLoginLifeTime. A payload that is not a decimal integer changes nothing.
Reply WcfgTimeOutCfg(std::string_view payload, std::string_view code);

// What "0512" applies (also used by the snapshot "0E9D"): logged-in sessions live minutes x 60 seconds,
// in the process's session manager and in app's SessionLoginLifeTime. No range check.
void ApplyLoginTimeOut(ziv::Application& app, int64_t minutes);

}  // namespace mgmt::wcfg::worker::cfg
