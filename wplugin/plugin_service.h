#pragma once
#include <vector>

#include "ziv/application.h"

namespace wplugin {

// Configuration record of "PluginService". Its list of plug-in types cannot be set from the file.
struct PluginConfig : ziv::core::config::DescribedRecord<PluginConfig> {
  std::vector<int> Types;
};
BOOST_DESCRIBE_STRUCT(PluginConfig, (), (Types))
PluginConfig& ProcessPluginConfig();

class PluginService final : public ziv::BaseService {
 public:
  PluginService() : BaseService("PluginService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;
};

}  // namespace wplugin
