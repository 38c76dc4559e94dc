#pragma once
// The master's configuration snapshot ("0E9D") and its decoding, apart from the settings it applies
// (settings_cmds.h).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mgmt::wcfg::worker::cfg {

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
