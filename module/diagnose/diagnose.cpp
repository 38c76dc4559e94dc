#include "module/diagnose/diagnose.h"

#include "service/wload/download.h"

namespace module::diagnose {

void RegisterDownloaders() {}

}  // namespace module::diagnose
