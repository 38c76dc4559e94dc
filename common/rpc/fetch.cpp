/*
 * Routes a fetch key to the server that registered it and runs the native call there. Registration
 * lists read from the servers fill a table of keys; GetMappingStrToServer copies an entry out, and
 * the three call operations turn it and an RpcCallParam into a native request, run it through Call
 * and copy the answer into an RpcCallResult. A message of type 2 takes a key out again. The table
 * and the list of keys without records have a lock each, and the refresh is limited by a semaphore
 * and a time stamp.
 */
#include "common/rpc/fetch.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <shared_mutex>

#include "common/omsyslog/omsyslog.h"
#include "common/tolvutils/convert.h"
#include "common/rpc/json_decode.h"
#include "common/rpc/rpc_glue.h"
#include "common/rt/duration.h"
#include "common/tolvutils/semaphore.h"
#include "common/vars/vars.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"

namespace common::rpc {

namespace logs = ziv::core::logs;
namespace json = boost::json;

namespace {

// Package state lives as long as the process (request tasks and reconnect tasks use it to the end).
struct State {
  std::shared_mutex tableMu;
  std::map<std::string, AnalysisProcessInfo> table;  // RpcFetcherMap
  std::shared_mutex exceptMu;
  std::vector<std::string> exceptions;
};
State& St() {
  static auto* s = new State;
  return *s;
}
std::atomic<bool> g_recordSwitch{false};

std::atomic<int64_t> g_lastRefresh{0};
std::atomic<bool> g_refreshed{false};  // the first refresh is never refused by the interval

common::tolvutils::Semaphore& RefreshSem() {
  // One permit, so two refreshes do not query the servers at the same time.
  static auto* s = new common::tolvutils::Semaphore(1);
  return *s;
}

int64_t RefreshIntervalS() {
  return std::chrono::duration_cast<std::chrono::seconds>(common::rt::Seconds(300)).count();
}

// "0X" and the number in upper-case hexadecimal, also for 0.
std::string ErrNoText(uint32_t e) {
  // A 32-bit value has at most eight hexadecimal digits, so to_chars cannot run out of room. 31
  // becomes "1f" and then "0X1F".
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, e, 16);
  std::string s(buf, r.ptr);
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "0X" + s;
}

std::string Text(const char* p) { return p ? std::string(p) : std::string(); }

// A native copy of a text; with whenEmpty false an empty text stays absent.
char* Copy(const std::string& s, bool whenEmpty) {
  if (s.empty() && !whenEmpty) return nullptr;
  return native_copy(s.data(), s.size());
}

std::vector<int64_t> SizeLimits(const wrpc_callback_rst_struct& r) {
  std::vector<int64_t> out;
  if (!r.fileTypeSizeLimit) return out;  // a length without an array is an empty list
  out.assign(r.fileTypeSizeLimit, r.fileTypeSizeLimit + r.fileTypeSizeLimit_len);
  return out;
}

// One call on the entry's server. The request's texts are released at once, the result's when done
// runs out of scope.
struct Call {
  wrpc_callback_rst_struct rst{};
  // The high 32 bits are the error number and the low 32 bits the result, where non-zero means
  // success: 0x1F00000000 gives Result 0, Ok false and ErrNo 31.
  uint64_t outcome = 0;
  Call(wrpc_callback_param_struct& req, const AnalysisProcessInfo& info, uint32_t timeoutS) {
    VEKT_INVOKE_ATTR_S attr;
    std::memset(&attr, 0, sizeof attr);
    attr.pClient = info.ServerInfo ? info.ServerInfo->GetClient() : nullptr;
    attr.uiTimeOutS = timeoutS;
    outcome = tolv_wrpc_callback_by_key(&req, &rst, &attr);
    // The native texts in req are gone after this line, so callers log from their own RpcCallParam
    // and must not read req again.
    wrpc_callback_param_free_unpacked(&req);
  }
  ~Call() { wrpc_callback_rst_free_unpacked(&rst); }
  bool Ok() const { return (outcome & 0xFFFFFFFFu) != 0; }
  uint32_t Result() const { return static_cast<uint32_t>(outcome & 0xFFFFFFFFu); }
  uint32_t ErrNo() const { return static_cast<uint32_t>(outcome >> 32); }
};

std::string ServerName(const AnalysisProcessInfo& info) {
  return info.ServerInfo ? info.ServerInfo->GetServerName() : std::string();
}

// The request record of RpcCallFuncByKey: empty texts stay absent, -1 numbers are sent as 0.
wrpc_callback_param_struct getMsgIn(const RpcCallParam& in) {
  wrpc_callback_param_struct r;
  std::memset(&r, 0, sizeof r);
  r.mappingStr = Copy(in.MappingStr, false);
  r.requestParam = Copy(in.RequestParam, false);
  r.fileQuery = Copy(in.FileQuery, false);
  if (in.CallbackType != -1) r.callbackType = static_cast<int32_t>(in.CallbackType);
  if (in.SessionIndex != -1) r.sessionIndex = in.SessionIndex;
  if (in.GlobalId != -1) r.globalId = in.GlobalId;
  if (in.AsynExportSwitch != -1) r.asynExportSwitch = static_cast<int32_t>(in.AsynExportSwitch);
  return r;
}

bool DecodeEntry(const json::object& o, RegFuncInfo& e, std::string& err) {
  // The chain stops at the first field that fails, leaving its text in err; fields before it are
  // already stored in e.
  return detail::DecodeText(o, "mapStr", e.MappingString, err) && detail::DecodeInt(o, "MID", e.MID, err) &&
         detail::DecodeInt(o, "SID", e.FID, err) && detail::DecodeInt(o, "fTypBmp", e.FileTypeBitmap, err) &&
         detail::DecodeInt(o, "noDelTmp", e.NoDelTemplateFlag, err) && detail::DecodeInt(o, "isAsyn", e.IsAsync, err) &&
         detail::DecodeInt(o, "intervalTime", e.IntervalTime, err) &&
         detail::DecodeInt(o, "expireTime", e.ExpireTime, err) &&
         detail::DecodeInt(o, "supportVsys", e.SupportVsys, err) && detail::DecodeText(o, "taskName", e.TaskName, err) &&
         detail::DecodeInt(o, "opType", e.OpType, err);
}

void procFetcherUnregister(const std::string& key) {
  logs::Debug("fetcher=%s unregister", key);
  std::unique_lock<std::shared_mutex> lk(St().tableMu);
  St().table.erase(key);
}

}  // namespace

bool DecodeRegList(std::string_view text, ServerRegList& out, std::string& err) {
  json::value v;
  if (!detail::ParseJson(text, v, err)) return false;
  if (!v.is_object()) {
    err = detail::TypeError(detail::KindName(v), "rpc.ServerRegList");
    return false;
  }
  const json::value* list = v.as_object().if_contains("regInf");
  // A missing or null list is valid and counts as empty; another kind than an array is an error.
  if (!list || list->is_null()) return true;
  if (!list->is_array()) {
    err = detail::TypeError(detail::KindName(*list), "field \"regInf\" of type []rpc.RegFuncInfo");
    return false;
  }
  // A null element still adds an entry with the default values: {"regInf":[null]} gives one entry.
  // On a later error the entries already pushed stay in out, so callers must drop out when false
  // comes back.
  for (const auto& e : list->as_array()) {
    RegFuncInfo r;
    if (!e.is_null()) {
      if (!e.is_object()) {
        err = detail::TypeError(detail::KindName(e), "rpc.RegFuncInfo");
        return false;
      }
      if (!DecodeEntry(e.as_object(), r, err)) return false;
    }
    out.ServerRegInfo.push_back(std::move(r));
  }
  return true;
}

RpcCallParam InitRpcCallInput(std::string key, std::string requestParam) {
  RpcCallParam p;
  p.MappingStr = std::move(key);
  p.CallbackType = -1;
  p.RequestParam = std::move(requestParam);
  p.SessionIndex = -1;
  p.GlobalId = -1;
  p.AsynExportSwitch = -1;
  return p;
}

std::unique_ptr<RpcCallResult> initRpcResult() {
  auto r = std::make_unique<RpcCallResult>();
  r->GetDataResult = "{}";
  // State stays -1 when a call fails, because the failure paths do not copy fileState.
  r->State = -1;
  return r;
}

std::string CallFailureText(uint32_t errNo) { return "\"failure to execute, err=" + ErrNoText(errNo) + "\""; }

// ---- the fetch-key table ----

bool getServerRegInfo(const ServerPtr& s) {
  if (!s) return false;
  char* native = tolv_init_reg_func_names(s->GetClient());
  std::string text;
  // A text that is_static_empty reports is neither copied nor freed, so text stays empty; another
  // one is owned here and freed after the copy.
  if (!is_static_empty(native)) {
    text = native;
    std::free(native);
  }
  ServerRegList list;
  std::string err;
  if (!DecodeRegList(text, list, err)) {
    logs::Error("[wrpc]unmarshal register failed, original=%s, error=%s", text, err);
    return false;
  }
  {
    // Taken only after the native call and the decoding, so a slow server does not hold up
    // lookups. A key that two servers list goes to the one stored last, and keys absent from a new
    // list stay until they are withdrawn.
    std::unique_lock<std::shared_mutex> lk(St().tableMu);
    for (const auto& e : list.ServerRegInfo)
      St().table[e.MappingString] =
          AnalysisProcessInfo{s, e.IsAsync == 1, e.IntervalTime, e.ExpireTime, e.SupportVsys, e.TaskName, e.OpType};
  }
  logs::Info("[wrpc]end to register, server=%s", s->GetServerName());
  return !list.ServerRegInfo.empty();
}

bool ReplenishRegInfo() {
  const int64_t now = common::vars::GetTimeStamp();
  // With a refresh finished at 1000, a call at 1299 is refused and one at 1300 goes ahead. False
  // therefore also means that nothing was tried.
  if (g_refreshed.load() && now - g_lastRefresh.load() < RefreshIntervalS()) return false;
  if (!RefreshSem().Acquire()) return false;
  logs::Info("[wrpc]begin to replenish register");
  bool any = false;
  VisitServers([&](const ServerPtr& s) {
    // One list with entries is enough for a true result, and the servers after it are still read.
    if (s->IsConnStateSame(ConnState::kConnected) && getServerRegInfo(s)) any = true;
  });
  // Measured after the pass, so the interval runs from its end. The time is stored before the
  // flag: a thread that sees g_refreshed set also sees this time and not the initial 0.
  g_lastRefresh.store(common::vars::GetTimeStamp());
  g_refreshed.store(true);
  RefreshSem().Release();
  return any;
}

bool HasMappingStr(const std::string& key) {
  std::shared_lock<std::shared_mutex> lk(St().tableMu);
  return St().table.count(key) > 0;
}

bool GetMappingStrToServer(const std::string& key, AnalysisProcessInfo& out) {
  // The entry is copied out under the shared lock, which ends with the lambda. reInitServer thus
  // runs without it, and getServerRegInfo can take the lock exclusively.
  auto find = [&] {
    std::shared_lock<std::shared_mutex> lk(St().tableMu);
    auto it = St().table.find(key);
    if (it == St().table.end()) return false;
    out = it->second;
    return true;
  };
  if (find()) return true;
  if (reInitServer() && find()) return true;
  logs::Warn("[wrpc]without mapping key, key=%s", key);
  out = AnalysisProcessInfo{};
  return false;
}

std::optional<std::string> ProcRpcCommMsg(std::string_view payload, std::string_view) {
  json::value v;
  std::string err, msg, ip, name;
  int64_t type = 0, port = 0;
  bool ok = detail::ParseJson(payload, v, err);
  if (ok && !v.is_object()) {
    err = detail::TypeError(detail::KindName(v), "rpc.ReportMsg");
    ok = false;
  }
  // as_object is reached only while ok is still true; on a value that is not an object it would
  // throw.
  ok = ok && detail::DecodeInt(v.as_object(), "msg_type", type, err) && detail::DecodeText(v.as_object(), "msg", msg, err) &&
       detail::DecodeText(v.as_object(), "server_ip", ip, err) &&
       detail::DecodeInt(v.as_object(), "server_port", port, err) &&
       detail::DecodeText(v.as_object(), "server_name", name, err);
  if (!ok) {
    logs::Error("failure to unmarshal msg, err=%s", err);
    return std::nullopt;
  }
  // Handlers by message type: {"msg_type":2,"msg":"getX"} removes getX, and other types are
  // ignored without a log line.
  static const std::map<int64_t, std::function<void(const std::string&)>> handlers{{2, &procFetcherUnregister}};
  if (auto it = handlers.find(type); it != handlers.end()) it->second(msg);
  return std::nullopt;
}

std::vector<FuncInfo> GetFuncInfos() {
  std::vector<FuncInfo> out;
  std::shared_lock<std::shared_mutex> lk(St().tableMu);
  for (const auto& [key, e] : St().table) {
    FuncInfo f;
    f.FuncName = key;
    const std::string name = e.ServerInfo ? e.ServerInfo->GetServerName() : std::string();
    int64_t type = 0;
    // The whole name must be a decimal number: "8080" gives 8080, while an empty name or "80a" is
    // logged and counted as type 1.
    auto r = std::from_chars(name.data(), name.data() + name.size(), type);
    if (name.empty() || r.ec != std::errc() || r.ptr != name.data() + name.size()) {
      logs::Error("invalid server name=%s", name);
      type = 1;
    }
    f.ServerType = type;
    f.TaskName = e.TaskName;
    f.SupportVsys = e.SupportVsys;
    out.push_back(std::move(f));
  }
  return out;
}

// ---- calls ----

std::pair<std::unique_ptr<RpcCallResult>, bool> RpcCallFuncByKey(Transaction* t, RpcCallParam* in,
                                                                 const AnalysisProcessInfo& info) {
  // A null in is read as a default input: empty texts, which stay absent in the request, and
  // zeros. Its empty key also means that no operation record is written.
  static const RpcCallParam kNone;
  const RpcCallParam& p = in ? *in : kNone;
  wrpc_callback_param_struct req = getMsgIn(p);
  Call call(req, info, CallTimeoutS());
  auto res = initRpcResult();
  // The texts are copied here, because the destructor of call frees the native ones on return.
  if (call.Ok()) {
    res->FilePath = Text(call.rst.filePath);
    res->State = call.rst.fileState;
    res->GetDataResult = Text(call.rst.getDataResult);
    OmSysLogSucc(t, p.MappingStr);
    logs::Debug("[wrpc-patch]resp success, server=%s, key=%s, result=%v, errNo=%s", ServerName(info), p.MappingStr,
                call.Result(), ErrNoText(call.ErrNo()));
    return {std::move(res), true};
  }
  res->GetDataResult = CallFailureText(call.ErrNo());
  OmSysLogFail(t, p.MappingStr);
  logs::Error("[wrpc]resp error, server=%s, key=%s, result=%v, errNo=%s", ServerName(info), p.MappingStr,
              call.Result(), ErrNoText(call.ErrNo()));
  return {std::move(res), false};
}

std::unique_ptr<RpcCallResult> RpcCallWloadJson(RpcCallParam in, const AnalysisProcessInfo& info) {
  wrpc_callback_param_struct req;
  std::memset(&req, 0, sizeof req);
  // With true an empty text is passed to native_copy too and not left out, unlike in getMsgIn.
  req.mappingStr = Copy(in.MappingStr, true);
  req.callbackType = static_cast<int32_t>(in.CallbackType);
  req.requestParam = Copy(in.RequestParam, true);
  req.fileQuery = Copy(in.FileQuery, true);
  // Numbers go out as given here, so a -1 from InitRpcCallInput is sent as -1 and not as 0.
  req.sessionIndex = in.SessionIndex;
  logs::Debug("[wrpc]RpcCallWloadJson begin msgIn.mappingStr=%s, filequery=%s, callbacktype=%d", in.MappingStr,
              common::tolvutils::MaskQuerySecrets(in.FileQuery), in.CallbackType);
  Call call(req, info, CallTimeoutS());
  auto res = initRpcResult();
  if (!call.Ok()) {
    res->GetDataResult = "errno:" + std::to_string(call.ErrNo());
    return res;
  }
  // State stays -1 and FilePath empty even on success, since this call does not copy them; a
  // caller cannot judge the outcome by State.
  res->GetDataResult = Text(call.rst.getDataResult);
  res->FileTypeBitMap = call.rst.fileTypeBitMap;
  res->DeleteUploadFileFlag = call.rst.deleteUploadFileFlag;
  res->FileTypeSizeLimit = SizeLimits(call.rst);
  return res;
}

std::unique_ptr<RpcCallResult> RpcCallWload(RpcCallParam in, const AnalysisProcessInfo& info) {
  wrpc_callback_param_struct req;
  std::memset(&req, 0, sizeof req);
  req.mappingStr = Copy(in.MappingStr, true);
  req.callbackType = static_cast<int32_t>(in.CallbackType);
  req.fileQuery = Copy(in.FileQuery, true);
  req.fileName = Copy(in.FileName, true);
  req.sessionIndex = in.SessionIndex;
  req.asynExportSwitch = static_cast<int32_t>(in.AsynExportSwitch);
  logs::Debug("[wrpc]RpcCallWload begin stMsgIn.mappingStr=%s, filequery=%s, callbacktype=%d", in.MappingStr,
              common::tolvutils::MaskQuerySecrets(in.FileQuery), in.CallbackType);
  Call call(req, info, 0);  // the library's own time-out
  auto res = initRpcResult();
  if (!call.Ok()) {
    // The number is decimal here: 31 gives "errno:31", where RpcCallFuncByKey writes 0X1F.
    res->GetDataResult = "errno:" + std::to_string(call.ErrNo());
    return res;
  }
  res->FilePath = Text(call.rst.filePath);
  res->State = call.rst.fileState;
  res->FileTypeBitMap = call.rst.fileTypeBitMap;
  res->GetDataResult = Text(call.rst.getDataResult);
  res->DeleteExportFileFlag = call.rst.deleteExportFileFlag;
  res->DeleteUploadFileFlag = call.rst.deleteUploadFileFlag;
  res->FileTypeSizeLimit = SizeLimits(call.rst);
  logs::Debug("[wrpc]RpcCallWload get result State=%d, FileTypeBitMap=%d, DeleteExportFileFlag=%d", res->State,
              res->FileTypeBitMap, res->DeleteExportFileFlag);
  return res;
}

// ---- operation records ----

void omSyslogRecord(std::string_view mnemonic, Transaction* t, const std::string& key) {
  // With the switch off, which is its initial state, no lock is taken and no session is read.
  if (!g_recordSwitch.load() || !t || key.empty()) return;
  {
    // The block ends the shared lock before the session is read and the record printed.
    std::shared_lock<std::shared_mutex> lk(St().exceptMu);
    for (const auto& k : St().exceptions)
      if (k == key) return;
  }
  const auto& session = t->GetSession();
  if (!session) return;
  std::string user, ip;
  auto u = session->Get("userName");
  auto r = session->Get("remoteIP");
  // Both values must be present, and a true result from ReadText also drops the record, so none is
  // printed without a user and an address read from the session.
  if (!u || u->ReadText(user) || !r || r->ReadText(ip)) return;
  common::omsyslog::Print(mnemonic, "%s %s %s", ip, user, key, common::omsyslog::SetOptionBySession(session));
}

void OmSysLogSucc(Transaction* t, const std::string& key) { omSyslogRecord("COMM_SUCC", t, key); }
void OmSysLogFail(Transaction* t, const std::string& key) { omSyslogRecord("COMM_FAIL", t, key); }

void SetLogException(std::vector<std::string> keys) {
  std::unique_lock<std::shared_mutex> lk(St().exceptMu);
  // Replaces the whole list and does not add to it; an empty vector lifts all exceptions.
  St().exceptions = std::move(keys);
}

namespace detail {
void SetFetchRecordSwitch(bool on) { g_recordSwitch.store(on); }
void ResetRefreshTime() {
  g_refreshed.store(false);
  g_lastRefresh.store(0);
}
}  // namespace detail

}  // namespace common::rpc
