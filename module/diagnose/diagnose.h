#pragma once
// The log pages' fetchers and the log downloader.
//
//   InitDebugLog();   // once, when the module service starts
#include "module/diagnose/download_all.h"
#include "module/diagnose/logtree.h"

namespace module::diagnose {

// Enters the log fetchers into the local fetch table (replacing entries of the same keys):
// "getLogDirList", "getLogFileList", "downloadAllLogFilesBegin", "queryDownloadFileState",
// "directDownloadDebugLog" (task "tolvloglist") and "directDownloadDiagnostic" (task "tolvdiagnose").
void InitDebugLog();

}  // namespace module::diagnose
