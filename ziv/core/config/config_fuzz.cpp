// Outside input: the configuration file. Any text is either refused whole or applied.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ziv/core/config/config.h"
#include "ziv/core/config/configer.h"
#include "ziv/core/logs/discard.h"

namespace {
// Mixes narrow integers, containers and a nested record behind a pointer, so one input can reach
// several of the field rules.
struct Extra : ziv::core::config::DescribedRecord<Extra> {
  int8_t Small = 0;
  uint16_t Port = 0;
  double Ratio = 0;
  std::vector<int> Types;
  std::map<std::string, boost::json::value> Any;
  std::shared_ptr<ziv::core::config::MonitorConfig> Mon;
};
BOOST_DESCRIBE_STRUCT(Extra, (), (Small, Port, Ratio, Types, Any, Mon))
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs once per process, before the first input is parsed.
  static const bool once = (ziv::core::logs::DiscardLogs(false), true);
  (void)once;
  std::shared_ptr<ziv::core::config::Configer> cfg;
  if (ziv::core::config::NewConfigFromText(std::string_view(reinterpret_cast<const char*>(data), size), cfg)) return 0;
  // Built anew for each input, so no values carry over from one run to the next.
  ziv::core::config::Configuration conf;
  Extra extra;
  ziv::core::config::ConfigRecord plain;
  conf.RegServiceConfig("Extra", &extra);
  conf.RegServiceConfig("Plain", &plain);
  // A null record takes the branch that warns and skips the service.
  conf.RegServiceConfig("None", nullptr);
  conf.AssignConfigFrom(*cfg);
  std::shared_ptr<ziv::core::config::Configer> block;
  (void)cfg->ConfigBlock("WebConf::ListenConf::HTTPConf", block);
  return 0;
}
