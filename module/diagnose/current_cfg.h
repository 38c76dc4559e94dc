#pragma once
// The running-configuration export: the local fetcher "generateCurrentCfg" writes the device's running
// configuration into the session's download directory as "zuvcfg.zip"; the direct-download type
// "currentCfg" serves it once.
#include <string>

#include "common/rpc/fetch.h"

namespace module::diagnose {

// The local fetcher: answers {"fileName","errCode","errExtend"}; the parameter is not read.
std::string GenerateCurrentCfg(common::rpc::Transaction* t, const std::string& param);

}  // namespace module::diagnose
