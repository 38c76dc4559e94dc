/*
 * Builds a table that ties fetcher names to their callbacks and task names, and registers each row
 * with the RPC layer.
 */
#include "common/rpc/local_fetcher.h"
#include "module/diagnose/diagnose.h"

namespace module::diagnose {

std::vector<std::pair<common::rpc::LocalFetchDataCb, common::rpc::FuncInfo>> debugLogEntries() {
  struct Row {
    const char* key;
    common::rpc::LocalFetchDataCb cb;
    const char* task;
  };
  // Three keys share QueryDownloadFileState; "directDownloadDiagnostic" differs from the other two
  // in its task name as well.
  const Row rows[] = {
      {"getLogDirList", GetLogDirList, "tolvloglist"},
      {"getLogFileList", GetLogFileList, "tolvloglist"},
      {"downloadAllLogFilesBegin", DownLoadAllFiles, "tolvloglist"},
      {"queryDownloadFileState", QueryDownloadFileState, "tolvloglist"},
      {"directDownloadDebugLog", QueryDownloadFileState, "tolvloglist"},
      {"directDownloadDiagnostic", QueryDownloadFileState, "tolvdiagnose"},
  };
  std::vector<std::pair<common::rpc::LocalFetchDataCb, common::rpc::FuncInfo>> out;
  for (const auto& r : rows) {
    common::rpc::FuncInfo info;
    info.FuncName = r.key;
    info.ServerType = 0;
    info.TaskName = r.task;
    info.OpType = 8;
    info.SupportVsys = 0;
    out.emplace_back(r.cb, std::move(info));
  }
  return out;
}

void InitDebugLog() {
  // The range-for keeps the returned vector alive for the whole loop, so callbacks and infos can
  // be moved out of it.
  for (auto& [cb, info] : debugLogEntries()) common::rpc::RegLocalFetchData(std::move(cb), std::move(info));
}

}  // namespace module::diagnose
