#pragma once
// The diagnostic export: one background collection at a time in the whole worker, owned by the session
// that started it, driven by the asynchronous transfer requests of the business type "diagnose"
// (start, state, stop) and downloaded once through "/directDownload" with the type "diagnose".
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/rt/chan.h"
#include "common/rt/error.h"
#include "common/tolvutils/semaphore.h"
#include "common/rpc/local_fetcher.h"
#include "module/diagnose/download_all.h"
#include "module/diagnose/logtree.h"
#include "service/wload/download.h"

namespace ziv::core::sessions {
class Session;
}

namespace module::diagnose {

using common::rt::Error;
using SessionPtr = std::shared_ptr<ziv::core::sessions::Session>;

inline constexpr const char* kArchiveDir = "/var/mirado_restrict/tolv/download";
inline constexpr const char* kArchivePath = "/var/mirado_restrict/tolv/download/diagnose.zip";
inline constexpr int64_t kDisplayLimit = 104857600;  // a larger device zip is left out

struct DiagnosticReq {
  std::string ReqMethod;  // "asynchronousExport" or "get_asynchronous_export_state"
  std::string Operation;  // "start" or "stop"
};

// What a collection runs for: the starting session and copies of what the commands need of it.
struct CollectCtx {
  SessionPtr session;
  bool hasVsys = false;
  uint32_t vsysId = 0;
};

// One source of the archive.
class diagnosticCollector {
 public:
  virtual ~diagnosticCollector() = default;
  virtual Error cancel() = 0;
  virtual Error clean(const CollectCtx& c) = 0;
  virtual Error collect(const CollectCtx& c) = 0;
  virtual Error fileList(std::vector<std::string>& out) = 0;
  virtual std::string name() const = 0;
};
using Collectors = std::vector<std::shared_ptr<diagnosticCollector>>;

// The newest (at most limit) entries of dir that are not directories and whose names match the pattern
// (RE2, anywhere in the name), newest modification second first; each as dir + "/" + name.
Error NewestFiles(const std::string& dir, const std::string& pattern, size_t limit, std::vector<std::string>& out);
// The text of "error.txt" for the failed collections.
std::string ErrorText(const std::vector<std::string>& errorInfo);

// The export's states.
enum ExportState : uint32_t {
  kRunning = 0, kSucceeded = 1, kCanceled = 2, kNoSpace = 3, kZipFailed = 4, kDownloading = 5, kDownloaded = 6
};
// "[continue]", ...; empty for a state without a text.
std::string StateText(uint32_t s);

// The export machine. The process has one (Exporter::Process()); tests make their own with a clock,
// a sleep, collectors and an archive path of their own.
class Exporter {
 public:
  struct Hooks {
    std::function<std::chrono::nanoseconds()> now;               // a monotonic clock
    std::function<void(std::chrono::nanoseconds)> sleep;
    std::function<bool(std::function<void()>)> spawn;           // runs the background task
    std::function<Collectors()> collectors;
    std::string archiveDir, archivePath;
  };
  explicit Exporter(Hooks h) : h_(std::move(h)) {}
  static Exporter& Process();

  // The request of a session with the right: the answer, or the error whose text is the answer.
  Error Export(const SessionPtr& s, const DiagnosticReq& req, std::string& answer);
  // Ownership check of the query, the stop and the download.
  Error checkExportCtx(const SessionPtr& s);
  // The archive download: serve(path) writes it; the archive is removed afterwards, and the download's
  // end (the archive removed, the permit back) is handed to later when given (to run once the answer
  // has gone out), else it comes when serve returns.
  Error Download(const SessionPtr& s, const std::function<void(const std::string& path)>& serve,
                 const std::function<void(std::function<void()>)>& later = nullptr);
  // The session ended: its finished export's archive goes (a running one's when it finishes).
  void SessionEnded(const std::string& sessionId);
  uint32_t State();
  // Waits until no background task runs (tests).
  void WaitIdle();

 private:
  struct Ctx {
    std::string currSessionId;
    SessionPtr session;
    uint32_t state = kRunning;
    Collectors collectors;
    std::shared_ptr<common::rt::Chan<int>> finished = std::make_shared<common::rt::Chan<int>>(0);  // closed at the end
    std::chrono::nanoseconds begin{}, update{};
    std::vector<std::string> errorInfo;
    bool ownerGone = false;
    bool done = false;
  };
  Error doExport(const SessionPtr& s, std::string& answer);
  Error queryState(const SessionPtr& s, std::string& answer);
  Error doCancelInner(const std::shared_ptr<Ctx>& c);
  void exportBackground(std::shared_ptr<Ctx> c, CollectCtx cc);
  uint32_t stateOf(const std::shared_ptr<Ctx>& c);
  void setState(const std::shared_ptr<Ctx>& c, uint32_t s);

  Hooks h_;
  std::mutex mu_;  // guards current_ and its fields
  std::shared_ptr<Ctx> current_;
  common::tolvutils::Semaphore exportSlot_{1};
};

// The rights of the export: a level other than 0, or (without a level) groups 1 to 3, and group 5 in
// separation mode.
bool checkPermission(ziv::core::context::Transaction& t);
// The asynchronous handler of "diagnose".
Error DiagnosticExport(ziv::core::context::Transaction& t, const DiagnosticReq& req, std::string& answer);

class DiagnosticDownloader final : public service::wload::DirectDownloader {
 public:
  Error Authentication(ziv::core::context::Transaction& t, const std::string& path) override;
  Error CompletePath(ziv::core::context::Transaction& t, const std::string& reqPath, std::string& path) override;
  Error Download(ziv::core::context::Transaction& t, const std::string& path) override;
  std::string FileType() const override { return "diagnose"; }
};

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
