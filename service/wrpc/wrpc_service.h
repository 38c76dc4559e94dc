#pragma once
#include <string>
#include <vector>

#include "service/wrpc/netconf/netconf.h"
#include "ziv/application.h"
#include "ziv/service.h"

namespace service::wrpc {

// Configuration record of "WebRpcService" (section "WebRpcService" of ServiceConf). No built-in
// values: a missing boolean is false, a missing list empty.
struct WRPCServiceConfig : ziv::core::config::DescribedRecord<WRPCServiceConfig> {
  bool CheckPermissionByTask = false;
  bool CheckVsysEnable = false;
  std::vector<std::string> LocalFetcherPath;
  std::vector<std::string> WRpcServePath;
  std::string PreLoginPath;
  std::vector<std::string> LogException;
  netconf::NFConfig NFConfig;
  std::vector<std::string> CmdFetcherPath;
  std::vector<std::string> BlockList;
};
BOOST_DESCRIBE_STRUCT(WRPCServiceConfig, (),
                      (CheckPermissionByTask, CheckVsysEnable, LocalFetcherPath, WRpcServePath, PreLoginPath,
                       LogException, NFConfig, CmdFetcherPath, BlockList))

// The process-wide record, existing from load time.
WRPCServiceConfig& ProcessWRPCServiceConfig();

class WebRpcService final : public ziv::BaseService {
 public:
  WebRpcService() : BaseService("WebRpcService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;
  // Closes the customisation store.
  void HandleServerShutdownEvent() override;

 private:
  ziv::Application* app_ = nullptr;
};

}  // namespace service::wrpc
