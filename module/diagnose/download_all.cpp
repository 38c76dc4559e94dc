/*
 * Hands the files of chosen folders to one browser session at a time, as a queue in memory. Begin
 * takes ownership, walks the folders without the lock and stores the result; Query renews the
 * owner's time, drops vanished files and names the head; Served removes the head once it was sent.
 * The owner's id and the single slot of slot_ change together under mu_. Ownership ends when the
 * queue is found empty, when Begin fails after taking it, or when another session takes over from
 * a silent owner.
 */
#include "module/diagnose/download_all.h"

#include <fcntl.h>

#include <boost/json.hpp>

#include "common/rpc/json_decode.h"
#include "common/rpc/rights.h"
#include "common/rt/duration.h"
#include "common/rt/json_writer.h"
#include <chrono>
#include "ziv/core/context/transaction.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/logs/logs.h"

namespace module::diagnose {

namespace logs = ziv::core::logs;
namespace json = boost::json;
namespace dj = common::rpc::detail;

namespace {

// An owner silent this long may be taken over (scaled in test builds).
int64_t AbandonedAfterNs() { return common::rt::Seconds(3).count(); }

// Gives an empty id when there is no session, which Query and Served refuse.
std::string SessionIdOf(Transaction* t) {
  if (!t || !t->GetSession()) return "";
  return t->GetSession()->SessionID();
}

// Maps the real path back to its root first, so a path that boundOfRealPath refuses counts as
// gone.
bool ExistsBeneath(const downloadFile& f) {
  BoundedPath p;
  struct stat st;
  return boundOfRealPath(f.realPath, p) && StatBounded(p, st);
}

}  // namespace

std::string DownloadResp(int code, const std::string& file) {
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginObject().Key("code").Int(code).Key("file").String(file).EndObject();
  return out;
}

// An explicit stack replaces recursion, so deep trees cannot exhaust the call stack. A folder with
// a, b/c and d yields a, b/c, d.
void collectAllFilePaths(const BoundedPath& folder, const std::string& virt, bool incChild,
                         std::vector<downloadFile>& out) {
  // Opened once; each folder is then read relative to this descriptor. If it fails, open() logs
  // the error and nothing is added.
  Fd base(::open(folder.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct Pending {
    std::string rel, virt, real;
  };
  // Depth first in name order: a folder's entries are handled in order, a subfolder's before the rest.
  std::vector<std::vector<Pending>> stack;
  auto open = [&](const Pending& dir) {
    std::vector<DirEntry> entries;
    if (!base || !ReadDirBeneath(base.get(), dir.rel, entries)) {
      logs::Error("[logFetch]failure to read file, path=%s", dir.virt);
      return;
    }
    std::vector<Pending> level;
    // Filled in reverse, because entries are taken from the back of a level: the smallest name
    // comes out first.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      Pending p{dir.rel.empty() ? it->name : dir.rel + "/" + it->name, dir.virt + "/" + it->name,
                dir.real + "/" + it->name};
      if (it->IsDir()) {
        if (!incChild) continue;
        p.rel.insert(0, 1, '\x01');  // marks a folder
      }
      level.push_back(std::move(p));
    }
    stack.push_back(std::move(level));
  };
  open(Pending{folder.rel, virt, folder.real});
  while (!stack.empty()) {
    if (stack.back().empty()) {
      stack.pop_back();
      continue;
    }
    // Moved out before open() runs, as a push to the stack may relocate its levels.
    Pending p = std::move(stack.back().back());
    stack.back().pop_back();
    if (!p.rel.empty() && p.rel.front() == '\x01') {
      p.rel.erase(0, 1);
      open(p);
    } else {
      out.push_back(downloadFile{std::move(p.virt), std::move(p.real)});
    }
  }
}

DownloadAll::DownloadAll(Clock clock, std::function<bool(const downloadFile&)> exists)
    : clock_(std::move(clock)), exists_(exists ? std::move(exists) : ExistsBeneath) {}

int64_t DownloadAll::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string DownloadAll::Owner() const {
  std::lock_guard<std::mutex> lk(mu_);
  return currSessionId_;
}

// Needs mu_ held. The slot is given back only while an owner is set, so a second call does not
// release it twice.
void DownloadAll::releaseLocked() {
  if (!currSessionId_.empty()) {
    currSessionId_.clear();
    slot_.Release();
  }
}

// The present owner is granted at once, with its old queue and time untouched; a new owner starts
// with an empty queue. An owner loses the queue only after more than 3 s of silence, and only when
// another session asks.
bool DownloadAll::takeOwner(const std::string& sessionId) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!sessionId.empty() && sessionId == currSessionId_) return true;
  bool got = slot_.Acquire();
  if (!got && hasQueue_ && now() - lastUpdate_ > AbandonedAfterNs()) {
    logs::Info("[diagnostic]pre downloader was abnormal");
    releaseLocked();
    got = slot_.Acquire();
  }
  if (!got) return false;
  currSessionId_ = sessionId;
  waitDownloadFiles_.clear();
  hasQueue_ = true;
  lastUpdate_ = now();  // a queue being built is not abandoned
  return true;
}

// Needs mu_ held. Finding the queue empty also ends the ownership, so folders without files answer
// code 3 and free the queue straight away.
std::string DownloadAll::headLocked() {
  if (waitDownloadFiles_.empty()) {
    releaseLocked();
    return DownloadResp(kCodeFinished, "");
  }
  return DownloadResp(kCodeNext, waitDownloadFiles_.front().displayPath);
}

// The parameter is checked before ownership is taken, so a malformed request cannot disturb the
// current owner. Missing or null "paths" pass this stage and end as the "empty paths" answer
// below.
std::string DownloadAll::Begin(const std::string& sessionId, const std::string& param) {
  json::object o;
  if (!ParamObject(param, o)) return kDownloadAllFailure;
  std::vector<std::string> paths;
  bool incChild = false;
  if (const json::value* v = o.if_contains("paths"); v && !v->is_null()) {
    bool ok = v->is_array();
    if (ok)
      for (const auto& e : v->as_array()) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        // Built with the explicit size, so a zero byte inside the text does not cut it short.
        paths.emplace_back(e.as_string().data(), e.as_string().size());
      }
    if (!ok) {
      logs::Error("[logFetch]failure to unmarshal, req=%s, err=%s", param,
                  dj::TypeError(dj::KindName(*v), "field \"paths\" of type []string"));
      return kDownloadAllFailure;
    }
  }
  if (const json::value* v = o.if_contains("includeChild"); v && !v->is_null()) {
    if (!v->is_bool()) {
      logs::Error("[logFetch]failure to unmarshal, req=%s, err=%s", param,
                  dj::TypeError(dj::KindName(*v), "field \"includeChild\" of type bool"));
      return kDownloadAllFailure;
    }
    incChild = v->as_bool();
  }
  if (!takeOwner(sessionId)) return DownloadResp(kCodeBusy, "");

  // Built without the lock: the folders are read on this task.
  std::string err;
  std::vector<downloadFile> files;
  if (paths.empty()) err = "\"empty paths\"";
  for (const auto& virt : paths) {
    // The first failure ends the walk and discards the files gathered so far.
    if (!err.empty()) break;
    BoundedPath p;
    if (getCompletePath(virt, p)) {
      err = kDownloadAllFailure;
      break;
    }
    struct stat st;
    if (!StatBounded(p, st)) {
      logs::Warn("[logFetch]path not exist");
      err = DownloadResp(kCodeNoFolder, "");
      break;
    }
    collectAllFilePaths(p, virt, incChild, files);
  }

  std::lock_guard<std::mutex> lk(mu_);
  // Must come before the error branch as well: a walk longer than 3 s can lose the queue, and
  // releasing or filling it then would hit the new owner.
  if (currSessionId_ != sessionId) return DownloadResp(kCodeBusy, "");  // taken over meanwhile
  if (!err.empty()) {
    releaseLocked();
    return err;
  }
  // Replaces what an owner that begins a second time still had queued, since takeOwner does not
  // clear it in that case.
  waitDownloadFiles_.assign(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  lastUpdate_ = now();
  return headLocked();
}

// With a and b queued, asking with file a answers code 2 and a. Once a was served the same
// question answers code 1 and b, and after b it answers code 3.
std::string DownloadAll::Query(const std::string& sessionId, const std::string& param) {
  std::lock_guard<std::mutex> lk(mu_);
  if (sessionId.empty() || sessionId != currSessionId_) return kDownloadAllFailure;
  lastUpdate_ = now();
  // Files can be deleted or rotated between Begin and their turn; skipping them keeps the browser
  // from waiting for one that cannot be served.
  while (!waitDownloadFiles_.empty() && !exists_(waitDownloadFiles_.front())) {
    logs::Info("[logFetch]file=%s was not existed", waitDownloadFiles_.front().displayPath);
    waitDownloadFiles_.pop_front();
  }
  // Comes before the parameter is parsed, so the end is reported and the queue freed even if the
  // parameter is bad.
  if (waitDownloadFiles_.empty()) return headLocked();
  json::object o;
  if (!ParamObject(param, o)) return kDownloadAllFailure;
  std::string file, err;
  if (!dj::DecodeText(o, "file", file, err)) {
    logs::Error("[logFetch]failure to unmarshal, req=%s, err=%s", param, err);
    return kDownloadAllFailure;
  }
  const downloadFile& head = waitDownloadFiles_.front();
  return DownloadResp(file == head.displayPath ? kCodePending : kCodeNext, head.displayPath);
}

// Only the head can leave, so a file served out of turn changes nothing. A queue emptied here
// keeps its owner until the next Query answers code 3.
void DownloadAll::Served(const std::string& sessionId, const std::string& realPath) {
  std::lock_guard<std::mutex> lk(mu_);
  if (sessionId.empty() || sessionId != currSessionId_ || waitDownloadFiles_.empty()) return;
  if (waitDownloadFiles_.front().realPath != realPath) return;
  logs::Debug("[logFetch]file=%s download finish", waitDownloadFiles_.front().displayPath);
  waitDownloadFiles_.pop_front();
}

// Created on first use and never deleted, so it stays usable during process exit.
DownloadAll& currentDownloadAll() {
  static auto* q = new DownloadAll();
  return *q;
}

std::string DownLoadAllFiles(Transaction* t, const std::string& param) {
  if (!common::rpc::CheckMustLevel3(t)) return kDownloadAllFailure;
  return currentDownloadAll().Begin(SessionIdOf(t), param);
}

std::string QueryDownloadFileState(Transaction* t, const std::string& param) {
  if (!common::rpc::CheckMustLevel3(t)) return kDownloadAllFailure;
  return currentDownloadAll().Query(SessionIdOf(t), param);
}

void downloadFinishCallback(Transaction* t, const std::string& realPath) {
  currentDownloadAll().Served(SessionIdOf(t), realPath);
}

}  // namespace module::diagnose
