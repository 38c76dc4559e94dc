#include "cmd/worker/admin/process_init.h"

#include "common/hsec/hsec.h"
#include "common/omsyslog/omsyslog.h"
#include "common/patch/patch.h"
#include "common/qodb/qodb.h"
#include "common/vsys/vsys.h"

namespace cmd::worker::admin {

void ProcessInit() {
  common::omsyslog::InitOmsyslog();
  // The host-security recorder's task.
  common::hsec::Init();
  common::patch::PatchInit();
  common::vsys::Init();
  // The gateway's package initialisation: the configuration database is set up while the process loads.
  common::qodb::InitQodb();
}

}  // namespace cmd::worker::admin
