/*
 * Fetches the customisation store's status on each call and renders it as JSON; nothing is kept
 * here between commands.
 */
#include "mgmt/wcfg/worker/cfg/db_cmds.h"

#include "service/customized/customized.h"
#include "ziv/core/logs/logs.h"

namespace mgmt::wcfg::worker::cfg {

Reply WcfgDisDbStatus(std::string_view, std::string_view) {
  ziv::core::logs::Info("[wcfg] WcfgDisDbStatus start.");
  return service::customized::DbInfoJson(service::customized::GetDbInfo());
}

}  // namespace mgmt::wcfg::worker::cfg
