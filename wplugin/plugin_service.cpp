/*
 * Looks up each configured type number in a process-wide registry and asks the module found there
 * to load itself. Unknown types and failed loads are logged and passed over, so Start's one error
 * is for an unusable configuration record.
 */
#include "wplugin/plugin_service.h"

#include "wplugin/aaa/auth_plugin.h"
#include "ziv/core/logs/logs.h"

namespace wplugin {

PluginConfig& ProcessPluginConfig() {
  static auto* r = new PluginConfig;
  return *r;
}

std::map<int, std::shared_ptr<PluginModule>>& PluginRegistry() {
  static auto* r = new std::map<int, std::shared_ptr<PluginModule>>{{0, std::make_shared<aaa::AuthPluginModule>()}};
  return *r;
}

ziv::Error PluginService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application&) {
  // A null record also casts to null, so it takes the same error path.
  auto* c = dynamic_cast<PluginConfig*>(conf);
  if (!c) {
    ziv::core::logs::Error("[plugin]failure to init conf");
    return ziv::Error("failure to init conf");
  }
  for (int t : c->LoadTypes) {
    auto it = PluginRegistry().find(t);
    if (it == PluginRegistry().end()) {
      ziv::core::logs::Warn("[plugin]failure to find plugin, type=%d", t);
      continue;
    }
    if (it->second->LoadPlugin()) ziv::core::logs::Warn("[plugin]failure to load plugin, type=%d", t);
  }
  return {};
}

}  // namespace wplugin
