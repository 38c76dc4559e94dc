#pragma once
// The diagnostic export, the log pages' fetchers and the downloaders of this package.
//
//   InitDebugLog();   // once, when the module service starts
#include <memory>
#include <utility>
#include <vector>

#include "common/rpc/local_fetcher.h"
#include "module/diagnose/download_all.h"
#include "module/diagnose/logtree.h"
#include "service/wload/download.h"

namespace module::diagnose {

// Enters the log fetchers into the local fetch table (replacing entries of the same keys):
// "getLogDirList", "getLogFileList", "downloadAllLogFilesBegin", "queryDownloadFileState",
// "directDownloadDebugLog" (task "tolvloglist") and "directDownloadDiagnostic" (task "tolvdiagnose").
void InitDebugLog();
// The entries InitDebugLog makes, in order.
std::vector<std::pair<common::rpc::LocalFetchDataCb, common::rpc::FuncInfo>> debugLogEntries();

// Enters this package's direct downloaders and asynchronous handlers into the transfer service.
void RegisterDownloaders();

// The downloader of "/directDownload" type "debuglog": files of the log-file tree (by virtual path) and
// the device's diagnostic-information file. Files above 10 MiB share two big slots; smaller ones take
// one of two normal slots first, else a big one; no slot within 600 s ends the request with 503.
class DebugDownloader final : public service::wload::DirectDownloader {
 public:
  common::rt::Error Authentication(Transaction& t, const std::string& path) override;
  common::rt::Error CompletePath(Transaction& t, const std::string& reqPath, std::string& path) override;
  common::rt::Error Download(Transaction& t, const std::string& path) override;
  std::string FileType() const override { return "debuglog"; }
};

// Files above this many bytes are big.
inline constexpr int64_t kBigFileSize = 10485760;

}  // namespace module::diagnose
