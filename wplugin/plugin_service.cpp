#include "wplugin/plugin_service.h"

#include "ziv/core/logs/logs.h"

namespace wplugin {

PluginConfig& ProcessPluginConfig() {
  static auto* r = new PluginConfig;
  return *r;
}

ziv::Error PluginService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application&) {
  auto* c = dynamic_cast<PluginConfig*>(conf);
  if (!c) {
    ziv::core::logs::Error("[plugin]failure to init conf");
    return ziv::Error("failure to init conf");
  }
  // No plug-in is built into this worker: every configured type is reported as missing.
  for (int t : c->Types) ziv::core::logs::Warn("[plugin]failure to find plugin, type=%d", t);
  return {};
}

}  // namespace wplugin
