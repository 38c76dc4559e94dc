/*
 * Each handler logs its start, fetches current rows from the session display or monitor code and
 * passes them straight to the matching JSON renderer, whose text is the reply. The handlers share
 * no state and do not depend on one another, so they may run in any order.
 */
#include "mgmt/wcfg/worker/cfg/display_cmds.h"

#include "mgmt/monitor/memory/memory.h"
#include "mgmt/monitor/task_table.h"
#include "mgmt/wcfg/worker/cfgfunc/session_display.h"
#include "ziv/core/logs/logs.h"

namespace mgmt::wcfg::worker::cfg {

namespace logs = ziv::core::logs;
namespace cfgfunc = mgmt::wcfg::worker::cfgfunc;

Reply WcfgSessionStatus(std::string_view, std::string_view) {
  logs::Info("[wcfg] WcfgSessionStatus start.");
  return cfgfunc::SessionInfosJson(cfgfunc::GetSessionDisplay());
}

Reply WcfgSessionConnStatus(std::string_view, std::string_view) {
  logs::Info("[wcfg] WcfgSessionConnStatus start.");
  return cfgfunc::SessionConnInfosJson(cfgfunc::GetSessionConnDisplay());
}

Reply WcfgSessionBrief(std::string_view, std::string_view) {
  logs::Info("[wcfg] WcfgSessionBrief start.");
  return cfgfunc::SessionBriefJson(cfgfunc::GetSessionBriefDisplay());
}

Reply WcfgDisMemUsage(std::string_view, std::string_view) {
  logs::Info("[wcfg] WcfgDisMemUsage start.");
  return mgmt::monitor::memory::MemUsageInfosJson(mgmt::monitor::memory::WcfgMemoryUsage());
}

Reply WcfgDisTaskTable(std::string_view, std::string_view) {
  // This text differs in form from the other handlers' ("begins", with the package path), so a log
  // search for "start." does not find it.
  logs::Info("[wcfg] mgmt/wcfg/worker/cfg.WcfgDisTaskTable begins");
  return mgmt::monitor::TaskRecordsJson(mgmt::monitor::TaskTableRows());
}

}  // namespace mgmt::wcfg::worker::cfg
