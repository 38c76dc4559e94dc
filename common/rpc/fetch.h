#pragma once
// Calls by fetch key: the registration lists of the servers, the fetch-key table with its refresh and
// the withdrawal of keys, the three call operations, the operation records of calls and the listing.
//
//   AnalysisProcessInfo info;
//   if (GetMappingStrToServer("getX", info)) {
//     RpcCallParam in = InitRpcCallInput("getX", body);
//     auto [res, ok] = RpcCallFuncByKey(&t, &in, info);   // res->GetDataResult is the answer
//   }
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/rpc/server.h"

namespace ziv::core::context {
class Transaction;
}

namespace common::rpc {

using ziv::core::context::Transaction;

// One entry of a registration list {"regInf":[...]}.
struct RegFuncInfo {
  std::string MappingString;      // "mapStr"
  int64_t MID = 0;                // "MID"
  int64_t FID = 0;                // "SID"
  int64_t FileTypeBitmap = 0;     // "fTypBmp"
  int32_t NoDelTemplateFlag = 0;  // "noDelTmp"
  int32_t IsAsync = 0;            // "isAsyn"
  int32_t IntervalTime = 0;       // "intervalTime"
  int32_t ExpireTime = 0;         // "expireTime"
  int32_t SupportVsys = 0;        // "supportVsys"
  std::string TaskName;           // "taskName"
  int32_t OpType = 0;             // "opType"
};
struct ServerRegList {
  std::vector<RegFuncInfo> ServerRegInfo;  // "regInf"
};
// Decodes a registration list in one step; false with the error text.
bool DecodeRegList(std::string_view text, ServerRegList& out, std::string& err);

// One entry of the fetch-key table.
struct AnalysisProcessInfo {
  ServerPtr ServerInfo;
  bool IsAsync = false;
  int32_t IntervalTime = 0;
  int32_t ExpireTime = 0;
  int32_t SupportVsys = 0;
  std::string TaskName;
  int32_t OpType = 0;
};

// A fetch function in listings and rights checks (JSON keys are the field names).
struct FuncInfo {
  std::string FuncName;
  int64_t ServerType = 0;
  std::string TaskName;
  int32_t OpType = 0;
  int32_t SupportVsys = 0;
  bool operator==(const FuncInfo&) const = default;
};

// The caller's call input; -1 in a number means "not set".
struct RpcCallParam {
  std::string MappingStr;
  int64_t CallbackType = 0;
  std::string RequestParam;
  std::string FileQuery;
  int64_t SessionIndex = 0;
  int64_t GlobalId = 0;
  int64_t AsynExportSwitch = 0;
  std::string FileName;
};

// The outcome of a call.
struct RpcCallResult {
  std::string GetDataResult;
  std::string FilePath;
  int32_t State = 0;
  int64_t FileTypeBitMap = 0;
  std::vector<int64_t> FileTypeSizeLimit;
  int64_t DeleteExportFileFlag = 0;
  int64_t DeleteUploadFileFlag = 0;
};

// A call input of the key and request text, the numbers not set.
RpcCallParam InitRpcCallInput(std::string key, std::string requestParam);
// An outcome before the call: "{}" and state -1.
std::unique_ptr<RpcCallResult> initRpcResult();

// ---- the fetch-key table ----

// Reads the server's registration list into the table; true when it had entries.
bool getServerRegInfo(const ServerPtr& s);
// Re-reads the lists of the connected servers, at most once per 300 s; true when a list with entries
// was read.
bool ReplenishRegInfo();
// The table entry of the key; an unknown key makes one pass over the servers still new first.
bool GetMappingStrToServer(const std::string& key, AnalysisProcessInfo& out);
// Whether the table holds the key now (no pass over the servers).
bool HasMappingStr(const std::string& key);
// Handler of "RPC2": type 2 withdraws the key named in "msg". Always no answer.
std::optional<std::string> ProcRpcCommMsg(std::string_view payload, std::string_view code);
// The registered remote keys (ServerType: the server's port).
std::vector<FuncInfo> GetFuncInfos();

// ---- calls ----

// The gateway's call (time-out 180 s); writes the call's operation record.
std::pair<std::unique_ptr<RpcCallResult>, bool> RpcCallFuncByKey(Transaction* t, RpcCallParam* in,
                                                                 const AnalysisProcessInfo& info);
// The file-transfer calls.
std::unique_ptr<RpcCallResult> RpcCallWloadJson(RpcCallParam in, const AnalysisProcessInfo& info);
std::unique_ptr<RpcCallResult> RpcCallWload(RpcCallParam in, const AnalysisProcessInfo& info);

// The failure text of RpcCallFuncByKey: "\"failure to execute, err=0X1F\"" for 31 ("0X0" for 0).
std::string CallFailureText(uint32_t errNo);

// ---- operation records of calls ----

void omSyslogRecord(std::string_view mnemonic, Transaction* t, const std::string& key);
void OmSysLogSucc(Transaction* t, const std::string& key);
void OmSysLogFail(Transaction* t, const std::string& key);
// The keys for which no record is written (set while the services start).
void SetLogException(std::vector<std::string> keys);

namespace detail {
// The fetch-record switch: off, and nothing of the worker turns it on (tests do).
void SetFetchRecordSwitch(bool on);
// Forgets the time of the last refresh (tests).
void ResetRefreshTime();
}  // namespace detail

}  // namespace common::rpc
