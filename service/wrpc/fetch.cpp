// One fetch key: the request checks of its parameter object, the rights and block list, local and
// remote fetchers, asynchronous completion.
#include <boost/json.hpp>
#include <map>
#include <optional>
#include <thread>
#include <unordered_set>

#include "common/rpc/fetch.h"
#include "common/rpc/local_fetcher.h"
#include "common/rpc/rights.h"
#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "common/rt/snapshot.h"
#include "common/tolvutils/ctx_values.h"
#include "service/wrpc/wrpc.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/utils/anomaly.h"

namespace service::wrpc {

namespace logs = ziv::core::logs;
namespace json = boost::json;
namespace rpc = common::rpc;
using ziv::core::utils::AnomalyStatics;

namespace {

// The quotes belong to the text: the reply is itself a JSON string, as are the other refusals
// below.
constexpr const char* kNoAuth = "\"rpc has no authentication\"";

// Created on first use and never deleted, so a request still running at process exit can't meet a
// destroyed list.
common::rt::Snapshot<std::unordered_set<std::string>>& blockList() {
  static auto* b = new common::rt::Snapshot<std::unordered_set<std::string>>;
  return *b;
}

// The keys a session that has not completed its login may run (the login page, the challenge page
// and the heartbeat use them).
bool needsNoLogin(const std::string& key) {
  return key == "getPreLoginData" || key == "getDeviceBasicData" || key == "engineconfigcommit";
}

// A status that can't be read counts as not logged in, as does any value but 1.
bool loggedIn(Transaction* t) {
  int status = 0;
  return !common::tolvutils::GetValFromCtx(t, "loginStatus", &status) && status == 1;
}

// Whether a fetcher of that virtual-system support serves the session.
bool servesVsys(Transaction* t, int32_t supportVsys) {
  // 1 serves every virtual system; with any other value only a session of "public" is served, and
  // one whose name can't be read is refused.
  if (supportVsys == 1) return true;
  std::string vsys;
  if (common::tolvutils::GetValFromCtx(t, "vsysName", &vsys)) {
    logs::Error("[wrpc]can not get vsys from ctx.");
    return false;
  }
  return vsys == "public";
}

// The response callbacks of keys whose answers the worker completes.
using RespCallbackFunc = std::string (*)(Transaction* t, const std::string& result);
const std::map<std::string, RespCallbackFunc>& respCallbacks() {
  static const auto* m = new std::map<std::string, RespCallbackFunc>{
      {"getPreLoginData", &PreLoginDataCallBack},
      {"getDeviceBasicData", &CommonDataCallBack},
  };
  return *m;
}

// The result of a local fetcher, or nothing when the key goes on to the servers.
std::optional<std::string> fetchLocalData(Transaction* t, const std::string& key, const std::string& param) {
  rpc::LocalFetchDataInfo info;
  // An empty optional sends the key on to the servers, while any text, even a refusal or an empty
  // one, ends the search.
  if (!rpc::GetLocalFetcher(key, info)) return std::nullopt;
  if (!servesVsys(t, info.FetchInfo.SupportVsys)) return "\"not support vsys\"";
  if (info.IsDynamicLoad) {
    auto [text, found] = rpc::ExecLocalFetcher(key, param);
    // A registered key can still be unknown to the dynamic loader; it then goes to the servers
    // too.
    if (!found) return std::nullopt;
    return text;
  }
  return info.Callback ? info.Callback(t, param) : std::string();
}

// One call of the key (or of its "_state"/"_result" name) with the attributes given.
std::pair<std::string, bool> callKey(Transaction* t, const std::string& name, const std::string& param,
                                     const rpc::AnalysisProcessInfo& info) {
  rpc::RpcCallParam in = rpc::InitRpcCallInput(name, param);
  auto [res, ok] = rpc::RpcCallFuncByKey(t, &in, info);
  // A call may leave no result object; the text is then empty and ok alone tells how it went.
  return {res ? res->GetDataResult : std::string(), ok};
}

// Asks the server for the state of a job, handing it the reply of the opening call as parameter.
// Every failure here becomes 3, which the polling loop treats as an error because it is neither 1
// (finished) nor 2 (still running).
int checkAsyncHandleState(Transaction* t, const std::string& key, const std::string& first) {
  rpc::AnalysisProcessInfo info;
  if (!rpc::GetMappingStrToServer(key, info)) {
    logs::Error("[wrpc]no server found, key=%s", key);
    return 3;
  }
  boost::system::error_code ec;
  // Read for the log only: a first reply that is no object or has no transnum is still sent on.
  if (json::value tn = json::parse(first, ec); !ec && tn.is_object()) {
    if (const json::value* n = tn.as_object().if_contains("transnum"); n && n->is_int64())
      logs::Debug("[wrpc]key=%s, transNum=%d", key, n->as_int64());
  }
  const std::string stateKey = key + "_state";
  auto [text, ok] = callKey(t, stateKey, first, info);
  if (!ok) {
    logs::Error("[wrpc]%s callback error", stateKey);
    return 3;
  }
  json::value v = json::parse(text, ec);
  const json::value* r = !ec && v.is_object() ? v.as_object().if_contains("result") : nullptr;
  // Only a JSON integer counts; "1" as text or 1.0 gives state 3.
  if (!r || !r->is_int64()) {
    logs::Error("[wrpc]failure to unmarshal json, err=%s", ec ? ec.message() : std::string("no integer result"));
    return 3;
  }
  return static_cast<int>(r->as_int64());
}

// Polls the key's state until it finished, failed, its client left or its time ran out.
std::string fetchAsyncHandle(Transaction* t, const std::string& key, const std::string& first, int32_t intervalTime,
                             int32_t expireTime) {
  logs::Debug("[wrpc]fetch async, keyString=%s, intervalTime=%d, expireTime=%d", key, intervalTime, expireTime);
  const auto deadline = std::chrono::steady_clock::now() + common::rt::Seconds(expireTime);
  for (;;) {
    // Looked at before each poll, so an expireTime of 0 returns the empty text without asking the
    // server once.
    if (std::chrono::steady_clock::now() >= deadline) {
      logs::Warn("[wrpc]fetch async timeout");
      return "";
    }
    const int state = checkAsyncHandleState(t, key, first);
    logs::Debug("[wrpc]fetch async state=%d", state);
    if (state == 1) {
      rpc::AnalysisProcessInfo info;
      if (!rpc::GetMappingStrToServer(key, info)) {
        logs::Error("[wrpc]no server found, key=%s", key);
        return "";
      }
      return callKey(t, key + "_result", first, info).first;
    }
    if (state != 2) {
      logs::Error("[wrpc]fetch async error");
      return "";
    }
    logs::Debug("[wrpc]fetch async still processing");
    if (clientGone(*t, common::rt::Millis(100))) {
      logs::Warn("[wrpc]conn was closed func = %s", key);
      return "";
    }
    // A pause never runs past the deadline.
    auto pause = common::rt::Seconds(intervalTime) - common::rt::Millis(100);
    const auto left = deadline - std::chrono::steady_clock::now();
    // With an intervalTime of 2 the pause is 1900 ms, since the 100 ms given to the client check
    // are taken off. If only 500 ms are left it shrinks to that, and the next round ends at the
    // deadline. An intervalTime of 0 gives -100 ms, so the loop polls again without sleeping.
    if (pause > left) pause = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    if (pause > std::chrono::nanoseconds::zero()) {
      common::rt::WillBlock();
      std::this_thread::sleep_for(pause);
    }
  }
}

// The result of the key's server, or nothing when no server registered it.
std::optional<std::string> fetchRemoteData(Transaction* t, const std::string& key, const std::string& param) {
  rpc::AnalysisProcessInfo info;
  if (!rpc::GetMappingStrToServer(key, info)) return std::nullopt;
  if (!servesVsys(t, info.SupportVsys)) {
    logs::Error("[wrpc]req not supported vsys");
    return "\"not support vsys\"";
  }
  // These names are for the polling loop, which reaches them through callKey with the base key's
  // registration and so doesn't pass this check.
  if (info.IsAsync && (key.ends_with("_state") || key.ends_with("_result"))) {
    logs::Error("[wrpc]%s is internal function", key);
    return "\"invalid request\"";
  }
  bool serialised = false;
  // When serialised comes back true, the call below has to be followed by fetcherFinish with the
  // same key.
  if (auto err = fetcherRecord(t, key, serialised)) {
    logs::Warn("%s", err);
    return "\"timeout\"";
  }
  auto [result, ok] = callKey(t, key, param, info);
  if (!ok) AnomalyStatics("WRPC", 3);
  // Comes before the polling, so an async key does not keep its record for the whole wait, which
  // can last ExpireTime seconds.
  if (serialised) fetcherFinish(t, key);
  // The opening reply only identifies the job to the later calls; the text of the "_result" call,
  // or an empty one, takes its place.
  if (info.IsAsync) result = fetchAsyncHandle(t, key, result, info.IntervalTime, info.ExpireTime);
  return result;
}

// An optional member of the parameter object: absent (or null), or read into out; false for a value
// of another type.
template <class F>
bool optionalMember(std::string_view raw, F read) {
  boost::system::error_code ec;
  json::value v = json::parse(raw, ec);
  if (ec) return false;
  return v.is_null() || read(v);
}

}  // namespace

// Replaces the whole list, so an empty vector unblocks everything. A request that has already
// passed the check in postCommon goes on.
void SetBlockList(const std::vector<std::string>& keys) {
  blockList().Store(std::unordered_set<std::string>(keys.begin(), keys.end()));
}

// Two of the three checks in commonValidate are switched off for these two keys. The key
// engineconfigcommit gets all three, although it too may run before the login.
FetchDataChecker checkerOf(const std::string& key) {
  if (key == "getDeviceBasicData" || key == "getPreLoginData") return {key, true, false, false};
  return {key, true, true, true};
}

// Reads the three known members first, then checks function name, virtual system and language in
// that order; the first failure ends it. Names are matched with their case and unknown ones are
// skipped. Of repeated members the later value wins, but a later null leaves the earlier value
// standing.
Error commonValidate(Transaction* t, const std::string& key, std::string_view param) {
  std::optional<int32_t> language;
  std::optional<std::string> vsys;
  std::string funcName;
  std::vector<common::rt::RawMember> members;
  bool ok = common::rt::RawObjectMembers(param, members);
  for (size_t i = 0; ok && i < members.size(); ++i) {
    const auto& m = members[i];
    if (m.name == "language") {
      ok = optionalMember(m.value, [&](const json::value& v) {
        // The range is tested before the cast: 4294967297 would otherwise typically narrow to 1
        // and pass as a Chinese request.
        if (!v.is_int64() || v.as_int64() < INT32_MIN || v.as_int64() > INT32_MAX) return false;
        language = static_cast<int32_t>(v.as_int64());
        return true;
      });
    } else if (m.name == "vsys") {
      ok = optionalMember(m.value, [&](const json::value& v) {
        if (!v.is_string()) return false;
        vsys = std::string(v.as_string());
        return true;
      });
    } else if (m.name == "funcName") {
      ok = optionalMember(m.value, [&](const json::value& v) {
        if (!v.is_string()) return false;
        funcName = v.as_string();
        return true;
      });
    }
  }
  if (!ok) {
    logs::Error("[wrpc]parse json err=%s", "the parameter is not a JSON object of the request");
    return Error("json unmarshal error");
  }
  const FetchDataChecker c = checkerOf(key);
  // A missing or null funcName stays empty and so fails against any real key.
  if (c.CheckFuncName && funcName != c.FuncName) {
    logs::Error("[wrpc]funcName check failed");
    return Error("funcName check failed");
  }
  if (c.CheckVsys && common::tolvutils::NeedToCheckVsys(t)) {
    if (!vsys) {
      logs::Error("[wrpc]vsys is empty");
      return Error("vsys is empty");
    }
    std::string own;
    if (common::tolvutils::GetValFromCtx(t, "vsysName", &own)) {
      logs::Error("[wrpc]failure to get vsys");
      logs::Error("[wrpc]vsys check failed");
      return Error("vsys check failed");
    }
    // A session of "public" may name any virtual system, another one only its own: "a" asking for
    // "b" is refused.
    if (*vsys != own && own != "public") {
      logs::Error("[wrpc]exceeds authorized access");
      logs::Error("[wrpc]vsys check failed");
      return Error("vsys check failed");
    }
  }
  if (c.CheckLang) {
    if (!language) {
      logs::Error("[wrpc]language is empty");
      return Error("language is empty");
    }
    const bool zh = common::tolvutils::GetLangFromCtx(t) == "zh_CN";
    // Only 1 is tied to a language: it requires zh_CN, and zh_CN requires it. For a session in
    // another language every number except 1 passes.
    if (zh != (*language == 1)) {
      logs::Error("[wrpc]language not matched");
      return Error("language not matched");
    }
  }
  return {};
}

// Turns a key into its answer: rights, block list, local fetcher, then server. If nobody knows the
// key, the registrations are refreshed and the server is tried once more; the local fetchers are
// not asked again.
std::string postCommon(Transaction* t, const std::string& key, const std::string& param) {
  // A session that has not completed its login gets nothing but the keys its pages need.
  if ((!needsNoLogin(key) && !loggedIn(t)) || !rpc::HasRpcPermission(t, key)) {
    logs::Error("[wrpc]key=%s has no authentication", key);
    return kNoAuth;
  }
  // Tested after the rights, so a caller without them gets the authentication reply even for a
  // blocked key.
  if (blockList().Load()->count(key)) return "\"Is on the blacklist and does not allow access\"";
  std::optional<std::string> result = fetchLocalData(t, key, param);
  if (!result) result = fetchRemoteData(t, key, param);
  if (!result && rpc::ReplenishRegInfo()) {
    // The key was unknown at the rights check: its rights are checked again by its registration.
    if (!rpc::HasRpcPermission(t, key)) {
      logs::Error("[wrpc]key=%s has no authentication", key);
      result = kNoAuth;
    } else {
      result = fetchRemoteData(t, key, param);
    }
  }
  if (!result) return "\"no server found\"";
  // The callback gets whatever text was produced, including refusals such as "timeout", so it
  // can't rely on receiving a server's answer.
  if (auto it = respCallbacks().find(key); it != respCallbacks().end()) return it->second(t, *result);
  return *result;
}

// Keeps each name once, at the place of its first appearance and with its last value: a=1, b=2,
// a=3 becomes a=3, b=2.
std::vector<common::rt::RawMember> uniqueMembers(std::vector<common::rt::RawMember> members) {
  std::vector<common::rt::RawMember> out;
  std::map<std::string_view, size_t> at;
  // The map's views are taken from elements of out, so these must not move. No more than
  // members.size() elements are added, so this reserve rules out a reallocation.
  out.reserve(members.size());
  for (auto& m : members) {
    auto it = at.find(m.name);
    if (it != at.end()) {
      out[it->second].value = m.value;
      continue;
    }
    out.push_back(std::move(m));
    // The name is read from out because m has just been moved from.
    at.emplace(out.back().name, out.size() - 1);
  }
  return out;
}

}  // namespace service::wrpc
