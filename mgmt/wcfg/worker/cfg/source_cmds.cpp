/*
 * Serves the commands that edit the server-source lists, the server certificate and peer
 * verification, and lists the page files. A handler decodes its payload in full before it changes
 * anything; list edits then go to cfgfunc, and certificate values to the worker's variables.
 * Failures of the setters end in the log, as they return no answer. The two functions at the end
 * apply the same settings from a decoded snapshot.
 */
#include "mgmt/wcfg/worker/cfg/source_cmds.h"

#include "mgmt/wcfg/worker/cfg/json_payload.h"
#include "mgmt/wcfg/worker/cfg/worker_vars.h"
#include "mgmt/wcfg/worker/cfgfunc/page_file.h"
#include "mgmt/wcfg/worker/cfgfunc/server_source.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/utils/anomaly.h"

namespace mgmt::wcfg::worker::cfg {

namespace logs = ziv::core::logs;
namespace cfgfunc = mgmt::wcfg::worker::cfgfunc;

// ---- "055E" ----

Reply WcfgServerSourceIp(std::string_view payload, std::string_view) {
  logs::Debug("[wcfg] recv: %s", payload);
  JsonPayload p;
  std::string err, address, instance;
  int64_t optType = 0;
  uint32_t vpnId = 0;
  if (!p.Decode(payload, {{"optType", &optType}}, {{"ipAddress", &address}, {"vpnInstance", &instance}}, err) ||
      !p.Uint32("vpnId", vpnId)) {
    // Uint32 gives no reason, so an empty err means that vpnId was at fault; a failure in Decode
    // has already filled it. -1 and 4294967296 are refused, 4294967295 still fits.
    if (err.empty()) err = MemberTypeError("vpnId");
    logs::Error("failure to parse json, err=%s", err);
    return std::nullopt;
  }
  // Any optType but 0 deletes. A missing optType reads as 0 and therefore adds.
  auto e = optType == 0 ? cfgfunc::AddIp(address, instance, vpnId) : cfgfunc::DelIp(address, instance, vpnId);
  if (e) logs::Error("set server source ip error, error:%s", e);
  return std::nullopt;
}

// ---- "0560" ----

Reply WcfgServerSourceInterface(std::string_view payload, std::string_view) {
  logs::Debug("[wcfg] recv: %s", payload);
  JsonPayload p;
  std::string err, name;
  int64_t optType = 0;
  if (!p.Decode(payload, {{"optType", &optType}}, {{"interfaceName", &name}}, err)) {
    logs::Error("failure to parse json, err=%s", err);
    return std::nullopt;
  }
  common::rt::Error e;
  // Only this exact spelling means the flag; "ALL" is added to the list as an interface name.
  if (name == "all") {
    cfgfunc::SetAllInterfaceFlag(optType == 0);
  } else {
    e = optType == 0 ? cfgfunc::AddInterface(name) : cfgfunc::DelInterface(name);
  }
  if (e) logs::Error("[wcfg] set server source interface error, error:%s", e);
  return std::nullopt;
}

// ---- "2562" ----

Reply WcfgVerifyPeerCert(std::string_view payload, std::string_view) {
  JsonPayload p;
  std::string err;
  int64_t v = 0;
  if (!p.Decode(payload, {{"verifyPeerCert", &v}}, {}, err)) {
    logs::Error("[wcfg] failure to parse json, err=%s", err);
    return std::nullopt;
  }
  logs::Debug("[wcfg] VerifyPeerCert:%d.", v);
  SetVerifyPeerCertFlag(v);
  return std::nullopt;
}

// ---- "255C" ----

Reply WcfgSetServerCert(std::string_view payload, std::string_view) {
  JsonPayload p;
  std::string err, name;
  int64_t optType = 0;
  if (!p.Decode(payload, {{"optType", &optType}}, {{"servreCert", &name}}, err)) {
    logs::Error("[wcfg] failure to parse json, err=%s", err);
    return std::nullopt;
  }
  logs::Debug("[wcfg] serverCertName:%s, optType:%d.", name, optType);
  // With any optType but 0 the received name is ignored. With 0 it is taken as it comes, so a
  // payload without servreCert sets an empty name.
  SetActiveServerCertName(optType == 0 ? name : std::string("default"));
  // Clears the counts of these four exit points only; a hit recorded at point 5 of the same module
  // stays.
  for (int64_t point : {3, 4, 1, 2}) ziv::core::utils::ResetOneExitPoint("CERT_EXCEPTION", point);
  return std::nullopt;
}

// ---- "2DA7" ----

Reply WcfgDisPageFile(std::string_view payload, std::string_view) {
  JsonPayload p;
  std::string err, fileName;
  int64_t fileType = 0;
  if (!p.Decode(payload, {{"fileType", &fileType}}, {{"fileName", &fileName}}, err)) {
    logs::Error("[wcfg] failure to parse json, err=%s", err);
    return std::nullopt;
  }
  logs::Info("[wcfg] WcfgDisPageFile start.input.fileTye=%d,fileName=%s ", fileType, fileName);
  return cfgfunc::PageInfosJson(cfgfunc::PageFileDis(fileType, fileName));
}

// ---- "0E9D" steps ----

void ReconServerSources(const ReconInfo& r) {
  // Any nonzero value sets the flag here, whereas in "0560" it is optType 0 that sets it.
  cfgfunc::SetAllInterfaceFlag(r.allInterface != 0);
  // The names are added to the list as it stands; this step removes no entry.
  for (const auto& name : r.interfaceList) {
    (void)cfgfunc::AddInterface(name);
    logs::Debug("[wcfg] InterfaceName:%s", name);
  }
  // The vsys name takes the place of the VPN instance and the vsys id that of the VPN id, as in
  // "055E".
  for (const auto& a : r.ipList) (void)cfgfunc::AddIp(a.address, a.vsysName, a.vsysId);
}

// Unlike "255C", this sets the name as received, with no "default" in its place, and leaves the
// certificate exit points alone.
void ReconServerCert(const ReconInfo& r) {
  logs::Debug("[wcfg] ServerCertName:%s", r.servreCertName);
  SetActiveServerCertName(r.servreCertName);
  SetVerifyPeerCertFlag(r.verifyPeerCert);
}

}  // namespace mgmt::wcfg::worker::cfg
