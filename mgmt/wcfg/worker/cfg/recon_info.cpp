/*
 * Turns the JSON text of the master's snapshot into a ReconInfo. The text is parsed once into a
 * JsonPayload; the plain members, the switch, the three lists and the raw RPC member are then read
 * from it in turn. The first member of a wrong type ends the decoding with false and a reason in
 * err. Members are written as they are read, so after a false the caller must drop its ReconInfo,
 * as WcfgReconciliation does.
 */
#include "mgmt/wcfg/worker/cfg/recon_info.h"

#include "mgmt/wcfg/worker/cfg/json_payload.h"

namespace mgmt::wcfg::worker::cfg {

namespace json = boost::json;

namespace {

// A list member of objects (missing or null: empty); each element is decoded by fn.
template <class Fn>
bool ObjectList(const JsonPayload& p, std::string_view key, std::string& err, Fn fn) {
  const json::value* v = p.Find(key);
  if (!v) return true;
  if (!v->is_array()) {
    err = MemberTypeError(key);
    return false;
  }
  for (const auto& e : v->get_array()) {
    // The callback's result is not looked at here: with nullptr the callbacks skip their reads and
    // append a default entry. A list of one address and a null therefore yields two entries.
    if (e.is_null()) {  // an entry with every member missing
      fn(nullptr);
      continue;
    }
    JsonPayload ep;
    std::string ignored;
    // JsonPayload parses text, so each element is written back to JSON first. Its own reason is
    // dropped, and err names the list instead.
    if (!e.is_object() || !ep.Parse(json::serialize(e), ignored) || !fn(&ep)) {
      err = MemberTypeError(key);
      return false;
    }
  }
  return true;
}

}  // namespace

bool DecodeReconInfo(std::string_view payload, ReconInfo& r, std::string& err) {
  JsonPayload p;
  if (!p.Parse(payload, err)) return false;
  if (!p.Ints({{"maxUserNum", &r.maxUserNum}, {"timeOut", &r.timeOut}, {"contentLen", &r.contentLen},
               {"payloadLen", &r.payloadLen}, {"packetNum", &r.packetNum}, {"noUrlEnable", &r.noUrlEnable},
               {"warnEnable", &r.warnEnable}, {"allInterface", &r.allInterface}, {"verifyPeerCert", &r.verifyPeerCert},
               {"captEnable", &r.captEnable}, {"retryInterval", &r.retryInterval}, {"retryTime", &r.retryTime},
               {"blockTime", &r.blockTime}, {"enableLock", &r.enableLock}},
              err) ||
      !p.Texts({{"warningEn", &r.warningEn}, {"warningCh", &r.warningCh}, {"servreCertName", &r.servreCertName}}, err)) {
    return false;
  }
  // Bool gives no reason of its own, so the message is made here. A number such as 1 is refused.
  if (!p.Bool("processLogSwitch", r.processLogSwitch)) {
    err = MemberTypeError("processLogSwitch");
    return false;
  }
  // Entries are appended, so r must come in with empty lists. A vsysId of -1 fails in Uint32 and
  // refuses the whole snapshot.
  bool ok = ObjectList(p, "ipList", err, [&](const JsonPayload* e) {
    TolvAddress a;
    if (e && (!e->Text("address", a.address) || !e->Uint32("vsysId", a.vsysId) || !e->Text("vsysName", a.vsysName))) {
      return false;
    }
    r.ipList.push_back(std::move(a));
    return true;
  });
  // Once a list has failed, the short circuit skips the later ones, which keeps the first reason
  // in err.
  ok = ok && ObjectList(p, "interfaceList", err, [&](const JsonPayload* e) {
    std::string name;
    if (e && !e->Text("interfaceName", name)) return false;
    r.interfaceList.push_back(std::move(name));
    return true;
  });
  ok = ok && ObjectList(p, "caCertList", err, [&](const JsonPayload* e) {
    std::string name;
    if (e && !e->Text("caCertName", name)) return false;
    r.caCertList.push_back(std::move(name));
    return true;
  });
  if (!ok) return false;
  r.rpcServerInfo = p.Find("rpcServerInfo") ? p.Raw("rpcServerInfo") : "";
  return true;
}

}  // namespace mgmt::wcfg::worker::cfg
