#include "module/diagnose/diagnose.h"

#include "module/diagnose/current_cfg.h"
#include "service/wload/download.h"

namespace module::diagnose {

void RegisterDownloaders() {
  service::wload::RegisterDirectDownloader("currentCfg", std::make_shared<CfgDownloader>());
  service::wload::RegisterDirectDownloader("debuglog", std::make_shared<DebugDownloader>());
}

}  // namespace module::diagnose
