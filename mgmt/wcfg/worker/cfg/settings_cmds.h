#pragma once
// Master commands of the framework's settings: slow-attack thresholds ("0567"), exit-point
// statistics ("EXPT", "250C", "6100"), the captcha switch ("0563") and the configuration snapshot
// ("0E9D").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mgmt/wcfg/worker/cfg/wcfg_service.h"

namespace mgmt::wcfg::worker::cfg {

Reply WcfgSlowAttackCheck(std::string_view payload, std::string_view code);
Reply AddException(std::string_view payload, std::string_view code);
Reply WcfgDisStatistics(std::string_view payload, std::string_view code);
Reply WcfgResetStaticInfos(std::string_view payload, std::string_view code);
Reply WcfgReconciliation(std::string_view payload, std::string_view code);
// {"captEnable"}: 1 switches the captcha on, any other value off.
Reply WcfgCaptchaEnable(std::string_view payload, std::string_view code);

// The master's configuration snapshot ("0E9D").
struct TolvAddress {
  std::string address;
  uint32_t vsysId = 0;
  std::string vsysName;
};
struct ReconInfo {
  int64_t maxUserNum = 0, timeOut = 0, contentLen = 0, payloadLen = 0, packetNum = 0, noUrlEnable = 0, warnEnable = 0;
  std::string warningEn, warningCh;
  std::vector<TolvAddress> ipList;
  std::vector<std::string> interfaceList;  // "interfaceName" of each entry
  int64_t allInterface = 0, verifyPeerCert = 0;
  std::string servreCertName;
  std::vector<std::string> caCertList;  // "caCertName" of each entry
  int64_t captEnable = 0, retryInterval = 0, retryTime = 0, blockTime = 0, enableLock = 0;
  std::string rpcServerInfo;  // raw JSON text
  bool processLogSwitch = false;
};
// Decodes the snapshot in one step; false (with a reason) when a member has another JSON type.
bool DecodeReconInfo(std::string_view payload, ReconInfo& out, std::string& err);

}  // namespace mgmt::wcfg::worker::cfg
