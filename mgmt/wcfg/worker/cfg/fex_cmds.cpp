#include "mgmt/wcfg/worker/cfg/fex_cmds.h"

#include "common/rt/json_writer.h"
#include "ziv/core/logs/logs.h"

namespace mgmt::wcfg::worker::cfg {

namespace logs = ziv::core::logs;

std::string ChannelRowsJson(const std::vector<common::fex::ConnMonitor>& rows) {
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginArray();
  for (const auto& r : rows) {
    w.BeginObject();
    w.Key("ChannelType").String(r.ChannelType);
    w.Key("ChannelId").Uint(r.ChannelId);
    w.Key("ChannelState").String(r.ChannelState);
    w.Key("LastUpdateTime").String(r.LastUpdateTime);
    w.Key("UserName").String(r.UserName);
    w.Key("UserSessionId").String(r.UserSessionId);
    w.EndObject();
  }
  w.EndArray();
  return out;
}

Reply WcfgDisChannel(std::string_view, std::string_view) {
  logs::Info("[wcfg] WcfgDisChannel start.");
  return ChannelRowsJson(common::fex::GetAllConnInfos());
}

}  // namespace mgmt::wcfg::worker::cfg
