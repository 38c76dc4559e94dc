#include "module/diagnose/diagnose.h"

#include "service/wload/download.h"

namespace module::diagnose {

void RegisterDownloaders() {
  service::wload::RegisterDirectDownloader("debuglog", std::make_shared<DebugDownloader>());
}

}  // namespace module::diagnose
