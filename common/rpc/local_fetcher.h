#pragma once
// Local fetchers: fetch keys answered inside the worker, by a function of a service (registered while
// the services start) or by a function of a fetcher module (a shared library named in the gateway's
// configuration, run through the service-bridge library).
#include <functional>
#include <string>
#include <vector>

#include "common/rpc/fetch.h"
#include "common/rt/error.h"

namespace common::rpc {

// Answers a key: given the request's transaction and parameter text, returns the result text.
using LocalFetchDataCb = std::function<std::string(Transaction* t, const std::string& param)>;

struct LocalFetchDataInfo {
  LocalFetchDataCb Callback;  // none for a module function
  FuncInfo FetchInfo;
  bool IsDynamicLoad = false;  // true: a module function, run through ExecLocalFetcher
};

// Loads the modules (empty entries skipped) and adds their functions to the table; always no error.
common::rt::Error InitLocalFetcher(const std::vector<std::string>& paths);
// Stores a worker function under info.FuncName (replacing an earlier entry).
void RegLocalFetchData(LocalFetchDataCb cb, FuncInfo info);
bool GetLocalFetcher(const std::string& key, LocalFetchDataInfo& out);
// Runs a module function: its text and true, or "" and false when it gave none.
std::pair<std::string, bool> ExecLocalFetcher(const std::string& key, const std::string& param);
// The FetchInfo of every entry.
std::vector<FuncInfo> GetLocalFuncInfos();

// Internal steps.
common::rt::Error rpcModInit(const std::string& path);
void appendLocalFetcher();

}  // namespace common::rpc
