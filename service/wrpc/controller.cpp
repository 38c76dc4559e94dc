// The gateway's routes: the envelope of a request (its NETCONF part and its fetch keys) and the
// pre-login data.
#include "common/rpc/fetch.h"
#include "common/rpc/output.h"
#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "common/rt/json_writer.h"
#include "common/rt/text.h"
#include "service/wrpc/display.h"
#include "service/wrpc/netconf/netconf.h"
#include "service/wrpc/wrpc.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/utils/anomaly.h"

namespace service::wrpc {

namespace logs = ziv::core::logs;
namespace rpc = common::rpc;
using common::rt::RawMember;
using ziv::core::utils::AnomalyStatics;

namespace {

// Gives the permit back when the request ends, whatever happens.
struct Permit {
  // Only a reference is kept, so the semaphore must outlive the guard. Build the guard only after
  // a successful acquire, or the destructor returns a permit that was never taken.
  common::tolvutils::Semaphore& s;
  ~Permit() { s.Release(); }
};

// The fetch keys of a request (doRpc).
Error doRpc(Transaction& t, const std::vector<RawMember>& members) {
  // Exactly kMaxFetchKeys members still pass. A NETCONF member that commonFetchData took out
  // beforehand does not count.
  if (members.size() > kMaxFetchKeys) {
    AnomalyStatics("WRPC", 2);
    return Error("request reached 64 maximum limit");
  }
  // Keys are checked, run and written one at a time in list order. A refused key ends the loop,
  // but the keys before it have already run.
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string& key = members[i].name;
    const std::string param(members[i].value);
    logs::Debug("[wrpc]begin to get key=%s", key);
    if (auto err = commonValidate(&t, key, param)) {
      AnomalyStatics("WRPC", 2);
      rpc::OmSysLogFail(&t, key);
      return err;
    }
    std::string result = postCommon(&t, key, param);
    // wrapperResponse: the name written as a JSON string, the result as it is.
    std::string member;
    if (i) member += ',';
    common::rt::AppendJsonString(member, key);
    member += ':';
    // The result goes in unquoted, so it must itself be valid JSON. An empty one becomes "", which
    // keeps the member well formed: a second key "a" with no result gives ,"a":"".
    member += result.empty() ? std::string("\"\"") : result;
    const bool last = i + 1 == members.size();
    if (auto err = rpc::Write(&t, member, last)) {
      logs::Error("[wrpc]write err=%s", err);
      return err;
    }
    logs::Debug("[wrpc]end to get key=%s", key);
  }
  return {};
}

// The envelope (commonFetchData): "{", the NETCONF members, the fetch keys, "}".
Error commonFetchData(Transaction& t, std::vector<RawMember> members) {
  if (auto err = rpc::WriteCache(&t, "{")) logs::Warn("[wrpc]failure to write head, err=%s", err);
  const std::string path = common::rt::ToLower(t.Input.HttpRequest ? t.Input.URL() : std::string());
  // The path was lower-cased, so "/Common.html" matches as well. On other paths nfKey stays null
  // and a member with a NETCONF name is handled as an ordinary fetch key.
  const char* nfKey = path == "/common.html" ? "getNetConfData" : path == "/submitconfig.html" ? "submitNetConf" : nullptr;
  std::string nfInput;
  if (nfKey) {
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->name != nfKey) continue;
      nfInput = std::string(it->value);
      // erase invalidates the iterator, so the loop has to end here. The remaining members keep
      // their order for doRpc.
      members.erase(it);
      break;
    }
  }
  if (!nfInput.empty()) {
    bool wrote = false;
    if (auto err = netconf::Process(&t, nfInput, &wrote)) {
      logs::Error("[netconf]failure to process, err=%s", err);
      return err;
    }
    // The connector follows only a member the relay wrote.
    if (wrote && !members.empty()) {
      if (auto err = rpc::WriteCache(&t, ",")) logs::Warn("[wrpc]failure to write connector, err=%s", err);
    }
  }
  // With no members left, doRpc writes nothing and succeeds, so the answer is just the braces and
  // any NETCONF part.
  if (auto err = doRpc(t, members)) return err;
  if (auto err = rpc::WriteAndFlush(&t, "}")) logs::Warn("[wrpc]failure to write tail, err=%s", err);
  return {};
}

}  // namespace

WRpcController::WRpcController() {
  // The lambda captures this, so the controller must live as long as its actions can be called.
  AddAction("WRpcServe", [this](Transaction& t) { WRpcServe(t); });
  AddAction("GetPreLoginData", [this](Transaction& t) { GetPreLoginData(t); });
  AddAction("CmdFetchData", [](Transaction& t) { CmdFetchData(t); });
}

void WRpcController::WRpcServe(Transaction& t) {
  common::rt::WillBlock();
  if (!semaphore.TryAcquire(common::rt::Seconds(15))) {
    logs::Warn("[wrpc]flow limit");
    t.Abort(572);
  }
  // Declared before parsing so that the permit covers the whole request and is returned on each
  // way out, exceptions included.
  Permit permit{semaphore};
  std::vector<RawMember> members;
  if (!common::rt::RawObjectMembers(t.Input.RequestBody, members)) {
    logs::Error("[wrpc]failure to parse json, err=%s", "the body is not one JSON object");
    AnomalyStatics("WRPC", 1);
    t.Abort(571);
  }
  members = uniqueMembers(std::move(members));
  // Several members, or a single NETCONF one, are sent chunked; one plain key goes out in normal
  // mode. The choice must come before commonFetchData, which starts writing at once. It looks at
  // names only, not at the path.
  bool streamed = members.size() > 1;
  for (const auto& m : members) streamed = streamed || m.name == "getNetConfData" || m.name == "submitNetConf";
  if (streamed) rpc::SetTransModeChunked(&t);
  else rpc::SetTransModeNormal(&t);
  if (auto err = commonFetchData(t, std::move(members))) {
    if (auto werr = rpc::WriteAndFlush(&t, err.Text())) logs::Warn("[wrpc]failure to write error msg, err=%s", werr);
  }
}

void WRpcController::GetPreLoginData(Transaction& t) {
  logs::Debug("[wrpc]begin to get preLoginData");
  // The parameter is fixed here rather than taken from the request body, and the result is sent
  // without the envelope that WRpcServe builds.
  const std::string result = postCommon(&t, "getPreLoginData", "{\"language\":1,\"funcName\":\"getPreLoginData\"}");
  (void)t.WriteString(result);
}

}  // namespace service::wrpc
