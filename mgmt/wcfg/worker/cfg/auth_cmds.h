#pragma once
// Master commands of the authentication state: online-administrator maximum ("2561") and displays
// ("2556", "255D"), warning banner ("050F"), lock-out policy ("055f") and display ("2558"), CA names
// ("2566"), the root-CA answer ("CERT", handled by the certificate package) and the capacities
// ("0000"); with the steps of the snapshot "0E9D" that reach them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mgmt/wcfg/worker/cfg/wcfg_service.h"
#include "service/auth/config/config.h"
#include "service/wload/wload_service.h"

namespace mgmt::wcfg::worker::cfg {

Reply WcfgMaxUserNum(std::string_view payload, std::string_view code);
Reply WcfgWarningBanner(std::string_view payload, std::string_view code);
Reply WcfgSetServerCACert(std::string_view payload, std::string_view code);
Reply WcfgDisplayUsers(std::string_view payload, std::string_view code);
Reply WcfgDisUserBrief(std::string_view payload, std::string_view code);
Reply WcfgLockIp(std::string_view payload, std::string_view code);
Reply WcfgDisLockIp(std::string_view payload, std::string_view code);
Reply CapSet(std::string_view payload, std::string_view code);

// The section "AdminAuthService" of the kept application's configuration; nullptr, logged unless
// quiet ("[wcfg] get AdminAuthService config failed", "[wcfg] authConf is nil."), when there is none.
service::auth::config::AuthServiceConfig* FindAuthConfig(bool quiet = false);

// The section "WebWloadService" of the kept application's configuration; nullptr when there is none.
service::wload::WLOADServiceConfig* FindWloadConfig();

// The banner: texts base64-decoded (NULs trimmed from both ends; an empty text puts the default back),
// then the switch, on the record found, which becomes the one in force.
void WcfgWarninghandle(int64_t enable, std::string_view warningCh, std::string_view warningEn);
// The lock-out policy: enableLock 1 enables it with the three values, anything else disables it.
void setLockIp(int64_t retryInterval, int64_t retryTime, int64_t blockTime, int64_t enableLock);

// Steps of the snapshot "0E9D" (its checks passed).
void ReconMaxUserNum(int64_t maxUserNum);
void ReconCaCertList(const std::vector<std::string>& names);
void ReconLockIp(int64_t retryInterval, int64_t retryTime, int64_t blockTime, int64_t enableLock);

}  // namespace mgmt::wcfg::worker::cfg
