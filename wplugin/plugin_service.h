#pragma once
// The plug-in service "PluginService": loads the plug-in types its configuration lists, in order.
// One type exists, 0: the authentication plug-in (wplugin/aaa).
#include <map>
#include <memory>
#include <vector>

#include "ziv/application.h"

namespace wplugin {

// Configuration record of "PluginService". A list of integers cannot be given in the file (the reader
// refuses it), so the process-wide record's list stays empty.
struct PluginConfig : ziv::core::config::DescribedRecord<PluginConfig> {
  std::vector<int> LoadTypes;
};
BOOST_DESCRIBE_STRUCT(PluginConfig, (), (LoadTypes))
PluginConfig& ProcessPluginConfig();

// One plug-in type.
class PluginModule {
 public:
  virtual ~PluginModule() = default;
  virtual ziv::Error LoadPlugin() = 0;
};

// The registry: plug-in type -> module (built at program start).
std::map<int, std::shared_ptr<PluginModule>>& PluginRegistry();

class PluginService final : public ziv::BaseService {
 public:
  PluginService() : BaseService("PluginService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;
};

}  // namespace wplugin
