#pragma once
// Master commands of the server-source lists ("055E", "0560"), the server certificate ("255C"), peer
// verification ("2562") and the page files ("2DA7"); with the steps of the snapshot "0E9D" that
// reach them.
#include <string_view>

#include "mgmt/wcfg/worker/cfg/settings_cmds.h"
#include "mgmt/wcfg/worker/cfg/wcfg_service.h"

namespace mgmt::wcfg::worker::cfg {

Reply WcfgServerSourceIp(std::string_view payload, std::string_view code);
Reply WcfgServerSourceInterface(std::string_view payload, std::string_view code);
Reply WcfgVerifyPeerCert(std::string_view payload, std::string_view code);
Reply WcfgSetServerCert(std::string_view payload, std::string_view code);
Reply WcfgDisPageFile(std::string_view payload, std::string_view code);

// Snapshot steps: the all-interfaces flag, the interfaces, the addresses (refusals not reported),
// then the server certificate and the peer verification.
void ReconServerSources(const ReconInfo& r);
void ReconServerCert(const ReconInfo& r);

}  // namespace mgmt::wcfg::worker::cfg
