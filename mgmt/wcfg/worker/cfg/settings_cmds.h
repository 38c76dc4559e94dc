#pragma once
// Master commands of the framework's settings: slow-attack thresholds ("0567"), exit-point
// statistics ("EXPT", "250C", "6100"), the captcha switch ("0563") and the configuration snapshot
// ("0E9D").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mgmt/wcfg/worker/cfg/recon_info.h"
#include "mgmt/wcfg/worker/cfg/wcfg_service.h"

namespace mgmt::wcfg::worker::cfg {

Reply WcfgSlowAttackCheck(std::string_view payload, std::string_view code);
Reply AddException(std::string_view payload, std::string_view code);
Reply WcfgDisStatistics(std::string_view payload, std::string_view code);
Reply WcfgResetStaticInfos(std::string_view payload, std::string_view code);
Reply WcfgReconciliation(std::string_view payload, std::string_view code);
// {"captEnable"}: 1 switches the captcha on, any other value off.
Reply WcfgCaptchaEnable(std::string_view payload, std::string_view code);

}  // namespace mgmt::wcfg::worker::cfg
