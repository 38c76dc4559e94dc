#pragma once
// Master command "2514": the status of the customisation store.
#include <string_view>

#include "mgmt/wcfg/worker/cfg/wcfg_service.h"

namespace mgmt::wcfg::worker::cfg {

// {"DbName":"TolvCustomized","MaxRecord":5000,"CurRecord":n,"FileSize":n}
Reply WcfgDisDbStatus(std::string_view payload, std::string_view code);

}  // namespace mgmt::wcfg::worker::cfg
