/*
 * Renders the open channels as a JSON array, with fetching kept apart from rendering so that
 * hand-made rows can be rendered too.
 */
#include "mgmt/wcfg/worker/cfg/fex_cmds.h"

#include "common/rt/json_rows.h"
#include "ziv/core/logs/logs.h"

namespace mgmt::wcfg::worker::cfg {

namespace logs = ziv::core::logs;

std::string ChannelRowsJson(const std::vector<common::fex::ConnMonitor>& rows) {
  return common::rt::JsonRows(rows, [](common::rt::JsonWriter& w, const common::fex::ConnMonitor& r) {
    // Members appear in the order of these calls; the test compares the whole text, so reordering
    // them breaks it.
    w.Key("ChannelType").String(r.ChannelType).Key("ChannelId").Uint(r.ChannelId).Key("ChannelState").String(r.ChannelState);
    w.Key("LastUpdateTime").String(r.LastUpdateTime).Key("UserName").String(r.UserName).Key("UserSessionId").String(r.UserSessionId);
  });
}

Reply WcfgDisChannel(std::string_view, std::string_view) {
  logs::Info("[wcfg] WcfgDisChannel start.");
  return ChannelRowsJson(common::fex::GetAllConnInfos());
}

}  // namespace mgmt::wcfg::worker::cfg
