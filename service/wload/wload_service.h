#pragma once
// The transfer service "WebWloadService": files between the browser and the device. Every transfer
// request ("/uploadFile", "/importCfg", the configured download paths, ...) is parsed into a request
// record, validated, checked for rights and dispatched; uploads run their pipeline here (upload.cpp),
// downloads come later and are answered 501 until then.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ziv/application.h"
#include "ziv/core/router.h"
#include "ziv/service.h"

namespace service::wload {

// Configuration record of "WebWloadService" (section "WebWloadService" of ServiceConf). The master's
// capacity command writes the four numbers at run time: they are read through Load, written through Store.
struct WLOADServiceConfig : ziv::core::config::DescribedRecord<WLOADServiceConfig> {
  std::vector<std::string> DownloadPath;
  int64_t UploadMaxNum = 4;
  int64_t UploadFileCacheSize = 512;  // KiB
  int64_t DownloadMaxNum = 4;
  int64_t DownloadFileCacheSize = 512;  // KiB

  static int64_t Load(const int64_t& f) { return std::atomic_ref<int64_t>(const_cast<int64_t&>(f)).load(); }
  static void Store(int64_t& f, int64_t v) { std::atomic_ref<int64_t>(f).store(v); }
};
BOOST_DESCRIBE_STRUCT(WLOADServiceConfig, (),
                      (DownloadPath, UploadMaxNum, UploadFileCacheSize, DownloadMaxNum, DownloadFileCacheSize))

// The process-wide record, existing from load time.
WLOADServiceConfig& ProcessWLOADServiceConfig();

// The one controller of every transfer route.
class WloadController : public ziv::core::BaseController {
 public:
  WloadController();
  void Wload(ziv::core::context::Transaction& t);
  void GetErrorCode(ziv::core::context::Transaction& t);
  void CancelExport(ziv::core::context::Transaction& t);
  void DirectDownload(ziv::core::context::Transaction& t);
};

// Removes what a session left here (its download directory, its uploads' files and results).
void SessionEnded(const ziv::SessionPtr& s);

class WebWloadService final : public ziv::BaseService {
 public:
  WebWloadService() : BaseService("WebWloadService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;
  void HandleSessionDestroyEvent(const ziv::SessionPtr& s) override;

 private:
  ziv::Application* app_ = nullptr;
};

}  // namespace service::wload
