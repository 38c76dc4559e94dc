#pragma once
// The running-configuration export: the local fetcher "generateCurrentCfg" has the device's command line
// write its running configuration into a file, which it packs as "zuvcfg.zip" in the session's download
// directory; the direct-download type "currentCfg" (CfgDownloader) serves it once.
#include <string>

#include "common/rpc/fetch.h"
#include "service/wload/download.h"

namespace module::diagnose {

inline constexpr int64_t kCfgFreeSpace = 106700800;  // bytes the download directory's file system must have free

// The local fetcher: answers {"fileName","errCode","errExtend"}; the parameter is not read.
std::string GenerateCurrentCfg(common::rpc::Transaction* t, const std::string& param);

class CfgDownloader final : public service::wload::DirectDownloader {
 public:
  common::rt::Error Authentication(ziv::core::context::Transaction& t, const std::string& path) override;
  common::rt::Error CompletePath(ziv::core::context::Transaction& t, const std::string& reqPath,
                                 std::string& path) override;
  common::rt::Error Download(ziv::core::context::Transaction& t, const std::string& path) override;
  std::string FileType() const override { return "currentCfg"; }
};

}  // namespace module::diagnose
