#pragma once
#include <cstdint>

#include <boost/describe.hpp>

#include "ziv/application.h"
#include "ziv/service.h"

namespace service::wload {

// Configuration record of "WebWloadService" (section "WebWloadService" of ServiceConf).
// The master's capability command writes the four capacities; the service reads them when it starts.
struct WLOADServiceConfig : ziv::core::config::DescribedRecord<WLOADServiceConfig> {
  int64_t UploadMaxNum = 4;             // capacity of the upload token queue
  int64_t UploadFileCacheSize = 512;    // KiB
  int64_t DownloadMaxNum = 4;           // capacity of the download token queue
  int64_t DownloadFileCacheSize = 512;  // KiB
};
BOOST_DESCRIBE_STRUCT(WLOADServiceConfig, (), (UploadMaxNum, UploadFileCacheSize, DownloadMaxNum, DownloadFileCacheSize))

// The process-wide record, existing from load time.
WLOADServiceConfig& ProcessWLOADServiceConfig();

class WebWloadService final : public ziv::BaseService {
 public:
  WebWloadService() : BaseService("WebWloadService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;

 private:
  ziv::Application* app_ = nullptr;
};

}  // namespace service::wload
