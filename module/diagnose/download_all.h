#pragma once
// The download-all queue of the log pages: one session at a time owns a queue of the files of some
// folders; the browser fetches its head through "/directDownload" and asks which file comes next.
// An owner that neither starts nor queries for 3 s may be taken over by another session.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/tolvutils/semaphore.h"
#include "module/diagnose/logtree.h"

namespace module::diagnose {

struct downloadFile {
  std::string displayPath;  // the virtual path
  std::string realPath;
};

// "code" of the answers.
inline constexpr int kCodeNext = 1;      // download this file next
inline constexpr int kCodePending = 2;   // the file queried is still the head
inline constexpr int kCodeFinished = 3;  // the queue is done, ownership released
inline constexpr int kCodeBusy = 4;      // another session owns the queue
inline constexpr int kCodeNoFolder = 5;  // a selected folder does not exist

// The failure answer of both fetchers (a JSON text).
inline constexpr const char* kDownloadAllFailure = "\"failure to download all files by selected folder\"";

std::string DownloadResp(int code, const std::string& file);

// Appends the files of the folder (virtual and real path, bounded by base) depth first in name order;
// subfolders only when incChild. Links are files. Never recursive; unreadable folders add nothing.
void collectAllFilePaths(const BoundedPath& folder, const std::string& virt, bool incChild,
                         std::vector<downloadFile>& out);

// The queue with its owner. The process has one (DownLoadAllFiles and the others below); tests make
// their own with an injected clock.
class DownloadAll {
 public:
  using Clock = std::function<int64_t()>;  // a monotonic clock, nanoseconds
  explicit DownloadAll(Clock clock = {}, std::function<bool(const downloadFile&)> exists = {});

  // The fetchers' work once the top level was checked: the session's id and the parameter text.
  std::string Begin(const std::string& sessionId, const std::string& param);
  std::string Query(const std::string& sessionId, const std::string& param);
  // A file of the session was served: drop it when it is the head.
  void Served(const std::string& sessionId, const std::string& realPath);

  // Taking the queue for the session (granted also to its owner).
  bool takeOwner(const std::string& sessionId);
  std::string Owner() const;
  bool SlotFree() const { return slot_.Available() == 1; }

 private:
  std::string headLocked();
  void releaseLocked();
  int64_t now() const;

  Clock clock_;
  std::function<bool(const downloadFile&)> exists_;
  common::tolvutils::Semaphore slot_{1};
  mutable std::mutex mu_;  // every field below
  std::string currSessionId_;
  std::deque<downloadFile> waitDownloadFiles_;
  bool hasQueue_ = false;
  int64_t lastUpdate_ = 0;
};

DownloadAll& currentDownloadAll();

// The local fetchers "downloadAllLogFilesBegin" and "queryDownloadFileState" (also
// "directDownloadDebugLog", "directDownloadDiagnostic").
std::string DownLoadAllFiles(Transaction* t, const std::string& param);
std::string QueryDownloadFileState(Transaction* t, const std::string& param);
// After a log download: the served file leaves the queue of its session.
void downloadFinishCallback(Transaction* t, const std::string& realPath);

}  // namespace module::diagnose
