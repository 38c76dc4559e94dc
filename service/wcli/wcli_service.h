#pragma once
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ziv/application.h"
#include "ziv/service.h"

namespace service::wcli {

// Configuration record of "WCLIService" (section "WCLIService" of ServiceConf).
struct WCLIServiceConfig : ziv::core::config::DescribedRecord<WCLIServiceConfig> {
  std::vector<std::string> WCliServePath;  // each routed with "post:WCliServe"
  std::string CliServerAddr;               // accepted, not used
  // Placeholder rules: a command beginning with a key whose value is "session" gets its placeholder
  // replaced from the session's login data; other values have no effect. Visited in key order.
  std::map<std::string, boost::json::value> ReplaceCmdMap;
  int64_t MaxConcurrency = 0;  // requests served at once; 0 means 10, a negative value is refused
};
BOOST_DESCRIBE_STRUCT(WCLIServiceConfig, (), (WCliServePath, CliServerAddr, ReplaceCmdMap, MaxConcurrency))

// The process-wide record, existing from load time.
WCLIServiceConfig& ProcessWCLIServiceConfig();

class WCLIService final : public ziv::BaseService {
 public:
  WCLIService() : BaseService("WCLIService") {}
  // Keeps the record, registers the routes and creates the command-line channel pool.
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;

 private:
  ziv::Application* app_ = nullptr;
};

}  // namespace service::wcli
