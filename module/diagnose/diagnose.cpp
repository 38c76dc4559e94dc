/*
 * Gathers diagnostic files in a background task, packs them into one zip and hands that zip out,
 * with a single permit that an export and a download both need, so the two cannot overlap. Export
 * routes a request to a start, a state query or a stop; a start publishes a new Ctx in current_
 * and spawns exportBackground, which takes the collectors through clean, collect, fileList, zip
 * and clean again. The state in that Ctx, guarded by mu_, links the parties: queries read it, and
 * a stop sets kCanceled, which makes the later stages skip their work while the final clean still
 * runs. The task closes the finished channel only after giving the permit back, and a waiting stop
 * relies on that.
 */
#include "module/diagnose/diagnose.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <re2/re2.h>
#include <thread>

#include "common/fex/fex.h"
#include "common/rpc/rights.h"
#include "common/rt/go.h"
#include "common/tolvutils/ctx_values.h"
#include "common/tolvutils/zip.h"
#include "module/diagnose/current_cfg.h"
#include "module/diagnose/files.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/files.h"
#include "ziv/core/utils/utils.h"

namespace module::diagnose {

namespace logs = ziv::core::logs;
namespace utils = ziv::core::utils;
namespace fex = common::fex;
using ziv::core::context::Transaction;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUnauthorized = "unauthorized";
constexpr const char* kCanceledText = "[error]canceled";
constexpr const char* kUnknown = "[error]unknown exception";
constexpr const char* kBusy = "[busy]";

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  // Empty or all-blank input ends here, so the search from the end below is sure to find a
  // character. For " ab\n", b is 1 and the last match is 2, which gives a length of 2.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// Error texts can hold file paths, so they pass through the path anonymizer before they are
// logged.
std::string AnonErr(const Error& e) { return utils::PathAnonymizeEx(e.Text(), utils::PathAnonymizeMap()); }

// The failure text of a command's output: from the last "Error:", "Warning:" or "Info:" to the end.
std::string execResultText(const std::string& out) {
  size_t at = std::string::npos;
  for (const char* w : {"Error:", "Warning:", "Info:"}) {
    const size_t p = out.rfind(w);
    // The marker that starts furthest right wins, whatever its kind: "Info: a Error: b" gives
    // "Error: b". Output without a marker is returned whole.
    if (p != std::string::npos && (at == std::string::npos || p > at)) at = p;
  }
  return at == std::string::npos ? out : out.substr(at);
}

// Runs one command on a command-line channel of the session's own.
Error execCmd(const std::string& cmd, common::rt::Duration timeout, const CollectCtx& c,
              const std::function<bool(const fex::ConnPtr&)>& keep) {
  if (!c.session) {
    logs::Error("[diagnostic]invalid ctx");
    return Error("invalid ctx");
  }
  if (!c.hasVsys) {
    logs::Error("[diagnostic]failure to get vsys id");
    return Error("failure to get vsys id");
  }
  fex::ConnOption o;
  o.Session = c.session;
  o.VpnId = c.vsysId;
  o.AutoClose = true;
  fex::ConnPtr conn;
  if (auto err = fex::GetConnManual(fex::WebCLI, o, conn)) return err;
  // Closes the manual connection on every return below, failures included. It is declared after
  // conn and so destroyed before it, which keeps the reference valid.
  struct Closing {
    fex::ConnPtr& c;
    ~Closing() { c->CloseConnManual(); }
  } closing{conn};
  // keep publishes the connection so that another thread can close it while Send blocks. A false
  // answer means the cancel came first, and the command is not sent. After Send, keep(nullptr)
  // withdraws the pointer before Closing runs, on success and on failure alike.
  if (keep && !keep(conn)) return Error("canceled");
  fex::Value answer;
  common::rt::WillBlock();
  if (auto err = conn->Send(cmd, timeout, answer)) {
    logs::Error("[diagnostic]failure to exec cmd, cmd=%s", Trim(cmd));
    if (keep) keep(nullptr);
    return err;
  }
  if (keep) keep(nullptr);
  if (!answer.IsCli()) {
    logs::Error("[diagnostic]failure to parse response, original=%v", answer.Describe());
    return Error("failure to execute command");
  }
  uint64_t code = 1;
  if (fex::GetCmdResultCode(answer.Cli().CmdResult, code)) return Error("failure to execute command");
  // Code 0 is success. With any other code the command's own text becomes the error; for a collect
  // command, exportBackground copies it into "error.txt".
  if (code == 0) return {};
  const std::string rst = execResultText(answer.Cli().Display);
  logs::Error("[diagnostic]exec result fail, rst=%s", rst);
  return Error(rst);
}

// A source given by a file or directory, with optional device commands around it. Without a
// collect command and clean files it only lists what is already on disk. mu_ guards collectConn_
// and canceled_, which the cancelling thread and the collecting thread share; the const members
// need no lock.
class diagnosticCollectorImpl : public diagnosticCollector {
 public:
  diagnosticCollectorImpl(std::string alias, std::string filePath, std::string rule, std::string collectCmd = "",
                          std::string cleanCmd = "", std::vector<std::string> cleanFiles = {})
      : collectCmd_(std::move(collectCmd)), cleanCmd_(std::move(cleanCmd)), cleanFiles_(std::move(cleanFiles)),
        filePath_(std::move(filePath)), fileRegexRule_(std::move(rule)), alias_(std::move(alias)) {}

  Error cancel() override {
    std::lock_guard<std::mutex> lk(mu_);
    // The flag stays set, which covers a cancel that arrives before collect has a connection.
    // Under mu_ either this method sees the connection and closes it, or the callback in collect
    // sees the flag and refuses to send. The flag is never cleared, so each export needs new
    // collectors.
    canceled_ = true;
    if (collectConn_) collectConn_->CloseConnManual();
    return {};
  }
  Error clean(const CollectCtx& c) override {
    for (const auto& f : cleanFiles_) {
      // A file that does not exist counts as cleaned. The first one that cannot be removed hands
      // over to the device command, whose result is returned without trying later entries. That
      // command gets no keep callback, so cancel() does not reach it.
      if (::unlink(f.c_str()) == 0 || errno == ENOENT) continue;
      logs::Warn("[diagnostic]failure to remove, path=%s, err=%s", utils::PathAnonymize(f), std::strerror(errno));
      return execCmd(cleanCmd_, common::rt::Seconds(60), c, nullptr);
    }
    return {};
  }
  Error collect(const CollectCtx& c) override {
    if (collectCmd_.empty()) return {};
    return execCmd(collectCmd_, common::rt::Seconds(3600), c, [this](const fex::ConnPtr& conn) {
      std::lock_guard<std::mutex> lk(mu_);
      collectConn_ = conn;
      // Refuses only a real connection after a cancel. The later call with nullptr just clears
      // collectConn_ and returns true.
      return !(conn && canceled_);
    });
  }
  Error fileList(std::vector<std::string>& out) override {
    out.clear();
    // A path that is not a directory is listed as it stands, without a check that it exists. A
    // directory gives at most its 6 newest matching files.
    if (!utils::IsDir(filePath_)) {
      out.push_back(filePath_);
      return {};
    }
    return NewestFiles(filePath_, fileRegexRule_, 6, out);
  }
  std::string name() const override { return Trim(alias_); }

 protected:
  std::mutex mu_;
  fex::ConnPtr collectConn_;
  bool canceled_ = false;
  const std::string collectCmd_, cleanCmd_;
  const std::vector<std::string> cleanFiles_;
  const std::string filePath_, fileRegexRule_, alias_;
};

class displayInfoCollector final : public diagnosticCollectorImpl {
 public:
  using diagnosticCollectorImpl::diagnosticCollectorImpl;
  Error fileList(std::vector<std::string>& out) override {
    out.clear();
    struct stat st;
    if (::stat(filePath_.c_str(), &st) != 0) {
      // A missing zip is logged but gives an empty list and no error, so the other sources are
      // still packed.
      if (errno == ENOENT) {
        logs::Error("[diagnostic]display_diagnostic.zip collect err");
        return {};
      }
      return Error(std::string("stat ") + utils::PathAnonymize(filePath_) + ": " + std::strerror(errno));
    }
    // The limit itself still passes: 104857600 bytes are listed, one byte more is refused.
    // exportBackground logs the refusal and goes on with the next collector.
    if (st.st_size > kDisplayLimit) {
      logs::Warn("[diagnostic]display file over limit");
      return Error("file exceeds 100M, please collect with other method");
    }
    out.push_back(filePath_);
    return {};
  }
};

// The stages take the collectors in this order, and the files reach the zip in it too. The first
// five only list existing files; the last has the device write a zip, which fileList then reads
// and clean removes, so the path and the two commands must keep naming the same file.
Collectors diagnosticCollectors() {
  const std::string zip = std::string(kFlashDir) + "/display_diagnostic.zip";
  return {
      std::make_shared<diagnosticCollectorImpl>("log.log", "/opt/zuvv8/home/logfile", R"(^log[\.|_])"),
      std::make_shared<diagnosticCollectorImpl>("diag.log", "/opt/zuvv8/home/logfile", R"(^(diag\.|diaglog_))"),
      std::make_shared<diagnosticCollectorImpl>("wqj_cpu", "/opt/zuvv8/home/key_kpi", R"(^wqj_cpu[\.|_])"),
      std::make_shared<diagnosticCollectorImpl>("wqj_iface", "/opt/zuvv8/home/key_kpi", R"(^wqj_iface[\.|_])"),
      std::make_shared<diagnosticCollectorImpl>("security log", "/opt/zuvv8/home/logfile/security", R"(^security[\.|_])"),
      std::make_shared<displayInfoCollector>("display diagnostic-information", zip, "",
                                             "display diagnostic-information flash:/display_diagnostic.zip\n",
                                             "delete /unreserved /quiet flash:/display_diagnostic.zip\n",
                                             std::vector<std::string>{zip}),
  };
}

}  // namespace

// ---- helpers ----

Error NewestFiles(const std::string& dir, const std::string& pattern, size_t limit, std::vector<std::string>& out) {
  out.clear();
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    logs::Error("[diagnostic]failure to read file, path=%s", utils::PathAnonymize(dir));
    return Error("open " + utils::PathAnonymize(dir) + ": " + std::strerror(errno));
  }
  // A pattern that does not compile is not reported: re.ok() is then false for each entry and the
  // result is an empty list without an error.
  const RE2 re(pattern, RE2::Quiet);
  std::vector<std::pair<time_t, std::string>> found;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // Links are not followed, so a link is judged by its own type and time, and one that points to
    // a directory is still listed. An entry that disappears between readdir and this call is
    // skipped.
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!re.ok() || !RE2::PartialMatch(n, re)) continue;
    found.emplace_back(st.st_mtime, n);
  }
  ::closedir(d);
  // Times are compared in whole seconds; entries of the same second keep the order in which
  // readdir gave them.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < found.size() && i < limit; ++i) out.push_back(dir + "/" + found[i].second);
  return {};
}

std::string ErrorText(const std::vector<std::string>& errorInfo) {
  std::string t = "some diagnostic information fails to be collected: \n";
  for (size_t i = 0; i < errorInfo.size(); ++i) t += std::to_string(i + 1) + "\u3001" + errorInfo[i] + "\n";
  return t;
}

std::string StateText(uint32_t s) {
  switch (s) {
    case kRunning: return "[continue]";
    case kSucceeded: return "[succeed]";
    case kCanceled: return kCanceledText;
    case kNoSpace: return "[error]no space left on device";
    case kZipFailed: return "[error]failure to compress";
    case kDownloading: return "[downloading]";
    case kDownloaded: return "[download finish]";
    // queryState turns this empty text into the unknown-exception error.
    default: return "";
  }
}

// ---- the export machine ----

Exporter& Exporter::Process() {
  // Created on first use and never deleted, so a background task still running at process exit
  // does not meet a destroyed exporter.
  static auto* e = new Exporter(Hooks{
      [] { return std::chrono::steady_clock::now().time_since_epoch(); },
      [](std::chrono::nanoseconds d) {
        common::rt::WillBlock();
        std::this_thread::sleep_for(d);
      },
      [](std::function<void()> fn) { return common::rt::Go("DiagnosticExport", std::move(fn)); },
      diagnosticCollectors, kArchiveDir, kArchivePath});
  return *e;
}

uint32_t Exporter::stateOf(const std::shared_ptr<Ctx>& c) {
  std::lock_guard<std::mutex> lk(mu_);
  return c->state;
}

void Exporter::setState(const std::shared_ptr<Ctx>& c, uint32_t s) {
  std::lock_guard<std::mutex> lk(mu_);
  c->state = s;
}

uint32_t Exporter::State() {
  std::lock_guard<std::mutex> lk(mu_);
  // UINT32_MAX is no ExportState value; it means that no export has been started yet.
  return current_ ? current_->state : UINT32_MAX;
}

void Exporter::WaitIdle() {
  std::shared_ptr<Ctx> c;
  {
    std::lock_guard<std::mutex> lk(mu_);
    c = current_;
  }
  // The wait is outside mu_ because exportBackground needs that lock to finish; waiting while
  // holding it would block both for good.
  if (c) (void)c->finished->Recv();
}

Error Exporter::Export(const SessionPtr& s, const DiagnosticReq& req, std::string& answer) {
  if (req.ReqMethod == "get_asynchronous_export_state") return queryState(s, answer);
  if (req.ReqMethod == "asynchronousExport" && req.Operation == "start") return doExport(s, answer);
  if (req.ReqMethod == "asynchronousExport" && req.Operation == "stop") {
    // Only the owner gets past this. A second stop also ends here, with the canceled text, because
    // the first one has already set kCanceled.
    if (auto err = checkExportCtx(s)) return err;
    std::shared_ptr<Ctx> c;
    {
      std::lock_guard<std::mutex> lk(mu_);
      c = current_;
    }
    // A cancel that times out is only logged; the client still reads "[succeed]", and the task
    // ends later by itself.
    if (doCancelInner(c)) logs::Error("[diagnostic]failure to cancel");
    answer = "[succeed]";
    return {};
  }
  return Error("[error]invalid method");
}

Error Exporter::checkExportCtx(const SessionPtr& s) {
  if (!s) {
    logs::Error("[diagnostic]invalid ctx");
    return Error(kUnauthorized);
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (!current_) {
    logs::Error("[diagnostic]without start");
    return Error(kUnauthorized);
  }
  // Compared by id, not by pointer, because SessionEnded drops the session pointer while the Ctx
  // stays. A null session, no export and a foreign owner all give the same text.
  if (current_->currSessionId != s->SessionID()) {
    logs::Error("[diagnostic]current exec session=%s", utils::Anonymize(current_->currSessionId));
    return Error(kUnauthorized);
  }
  if (current_->state == kCanceled) return Error(kCanceledText);
  return {};
}

Error Exporter::queryState(const SessionPtr& s, std::string& answer) {
  if (auto err = checkExportCtx(s)) return err;
  // checkExportCtx has released mu_, so it is taken again. current_ cannot be null by now: once
  // set it is only ever replaced, within one lock.
  std::lock_guard<std::mutex> lk(mu_);
  answer = StateText(current_->state);
  // Each query is also a sign of life. A running export whose update is more than 20 s old can be
  // displaced by another start.
  current_->update = h_.now();
  if (answer.empty()) return Error(kUnknown);
  return {};
}

Error Exporter::doCancelInner(const std::shared_ptr<Ctx>& c) {
  if (!c) return Error("no export");
  const auto passed = h_.now() - c->begin;
  if (passed < common::rt::Seconds(5)) {
    logs::Warn("[diagnostic]cancel too fast, wait %d", static_cast<int64_t>(passed.count()));
    h_.sleep(passed);
  }
  Collectors collectors;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set before the collectors are cancelled, so that the task's next stage check already sees
    // it. It overwrites a finished state too: after a stop, checkExportCtx refuses even an export
    // that had succeeded. The collectors are copied so that closing connections does not hold mu_
    // against queries.
    c->state = kCanceled;
    collectors = c->collectors;
  }
  logs::Info("[diagnostic]begin to cancel");
  for (const auto& col : collectors) {
    if (auto err = col->cancel()) logs::Warn("[diagnostic]name=%s cancel err=%s", col->name(), err.Text());
  }
  // The end of the background task is a signal that stays: a stop after it answers at once.
  common::rt::WillBlock();
  (void)c->finished->RecvFor(common::rt::Seconds(30));
  // The result of the timed wait is ignored; only the closed channel tells the end of the task
  // from 30 s running out.
  if (c->finished->Closed()) {
    logs::Info("[diagnostic]canceled sessionId=%s", utils::Anonymize(c->currSessionId));
    return {};
  }
  logs::Warn("[diagnostic]canceled timeout sessionId=%s", utils::Anonymize(c->currSessionId));
  return Error("timeout");
}

Error Exporter::doExport(const SessionPtr& s, std::string& answer) {
  if (!s) return Error(kUnauthorized);
  bool taken = exportSlot_.Acquire();
  if (!taken) {
    std::shared_ptr<Ctx> c;
    bool abandoned = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      c = current_;
      // Only a running export can be displaced, never a download. With the last query at 100 s, a
      // start at 120 s is still busy, while one at 121 s cancels the old export and takes over.
      abandoned = c && c->state == kRunning && h_.now() - c->update > common::rt::Seconds(20);
    }
    if (abandoned) {
      logs::Info("[diagnostic]pre exporter was abnormal");
      // The permit is tried again only when the old task has really ended. Another start may still
      // get it first, so the result is checked below.
      if (!doCancelInner(c)) taken = exportSlot_.Acquire();
    }
  }
  if (!taken) {
    logs::Warn("[diagnostic]flow limit");
    return Error(kBusy);
  }
  logs::Info("[diagnostic]export acquire lock");
  auto c = std::make_shared<Ctx>();
  c->currSessionId = s->SessionID();
  c->session = s;
  c->collectors = h_.collectors();
  // update starts equal to begin, so the 20 s count from the start even if the owner never asks
  // for the state.
  c->begin = c->update = h_.now();
  CollectCtx cc;
  cc.session = s;
  // The call returns an error when the value cannot be read. The export then still runs: execCmd
  // refuses the commands, while sources without commands are collected as usual.
  cc.hasVsys = !common::tolvutils::GetValFromSession(s.get(), "vsysID", &cc.vsysId);
  std::shared_ptr<Ctx> previous;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Moved out so that the old Ctx, with its session and collectors, can be destroyed after mu_
    // is released and not under it.
    previous = std::move(current_);
    current_ = c;
  }
  // The task holds its own references to the Ctx and, through cc, to the session, so both outlive
  // a replaced current_ or an ended session. If it cannot start, the steps below do what its end
  // would have done: without the closed channel WaitIdle would hang, and without the release no
  // later export could start.
  if (!h_.spawn([this, c, cc] { exportBackground(c, cc); })) {
    logs::Error("[diagnostic]failure to start the export");
    setState(c, kZipFailed);
    c->finished->Close();
    exportSlot_.Release();
    return Error(kUnknown);
  }
  answer = "[continue]";
  return {};
}

void Exporter::exportBackground(std::shared_ptr<Ctx> c, CollectCtx cc) {
  auto cleanAll = [&] {
    logs::Info("[diagnostic]begin to clean");
    for (const auto& col : c->collectors) {
      if (auto err = col->clean(cc)) logs::Error("[diagnostic]name=%s clean err=%s", col->name(), AnonErr(err));
      else logs::Info("[diagnostic]name=%s clean finish", col->name());
    }
  };
  logs::Info("[diagnostic]zip clean");
  ::unlink(h_.archivePath.c_str());
  // Removes what an earlier run left behind, so that a failed collect cannot lead to an old device
  // file being packed as new.
  cleanAll();
  // Collect.
  if (stateOf(c) == kCanceled) {
    logs::Info("[diagnostic]canceled");
  } else {
    logs::Info("[diagnostic]begin to collect");
    for (const auto& col : c->collectors) {
      // One failed source does not end the export: its text goes into "error.txt" and the loop
      // goes on. The state is not checked between sources; after a stop, each remaining command is
      // refused by its collector's own flag.
      if (auto err = col->collect(cc)) {
        logs::Error("[diagnostic]name=%s collect err=%s", col->name(), AnonErr(err));
        std::lock_guard<std::mutex> lk(mu_);
        c->errorInfo.push_back(col->name() + " collect with error: " + err.Text());
      } else {
        logs::Info("[diagnostic]name=%s collect finish", col->name());
      }
    }
  }
  // List the files.
  std::vector<std::string> files;
  if (stateOf(c) == kCanceled) {
    logs::Info("[diagnostic]canceled");
  } else {
    logs::Info("[diagnostic]begin to fileList");
    for (const auto& col : c->collectors) {
      std::vector<std::string> got;
      if (auto err = col->fileList(got)) {
        logs::Error("[diagnostic]name=%s fileList err=%s", col->name(), AnonErr(err));
        // A source that cannot be listed is left out and only logged; it adds no line to
        // "error.txt".
        continue;
      }
      files.insert(files.end(), got.begin(), got.end());
    }
  }
  // Write the archive.
  if (stateOf(c) == kCanceled) {
    logs::Info("[diagnostic]canceled");
  } else {
    std::vector<common::tolvutils::ZipBuffer> buffers;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!c->errorInfo.empty()) {
        logs::Info("[diagnostic]some diagnostic information fails");
        buffers.push_back({ErrorText(c->errorInfo), "error.txt"});
      }
    }
    uint32_t failed = kRunning;
    int64_t need = 0;
    for (const auto& f : files) {
      struct stat st;
      // Sums the uncompressed sizes, so the check below is made before any space is used. With
      // files of 30 MB and 50 MB and 60 MB free, 60 < 80 and the state becomes kNoSpace without a
      // zip being tried. Files that are missing or not regular add nothing.
      if (::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode)) need += st.st_size;
    }
    int64_t avail = 0, total = 0, used = 0;
    // The directory must exist before its file system can be asked for free space. Mode 0700 keeps
    // it to the owning user.
    Error err = MakeDirs(h_.archiveDir, 0700);
    if (!err) err = utils::GetFsInfo(h_.archiveDir, avail, total, used);
    if (!err && avail < need) {
      err = common::tolvutils::ErrZipNoSpace();
    } else if (!err) {
      err = common::tolvutils::ZipFileCompress(h_.archivePath, files, buffers);
    }
    if (err) {
      logs::Error("[diagnostic]failure to zip, err=%s", AnonErr(err));
      failed = err.Is(common::tolvutils::ErrZipNoSpace()) ? kNoSpace : kZipFailed;
      std::lock_guard<std::mutex> lk(mu_);
      // Only a running export takes the failure; a stop that came during the zip keeps kCanceled.
      if (c->state == kRunning) c->state = failed;
    }
  }
  // Runs on every path, after a cancel or a failed zip too, so the device file does not stay
  // behind.
  cleanAll();
  // Finish.
  uint32_t st;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // No failure and no stop has changed the state by now, so the export has succeeded. The copy
    // in st is for the log line below, since a download may change the state once the lock is
    // gone.
    if (c->state == kRunning) c->state = kSucceeded;
    st = c->state;
    // Set in the same lock that reads ownerGone. SessionEnded therefore either comes first and
    // leaves the removal to this task, or comes later, sees done and removes the archive itself.
    c->done = true;
    // Nobody may download the archive of an ended session or a stopped export.
    if (c->ownerGone || st == kCanceled) ::unlink(h_.archivePath.c_str());
    // The slot is free by the time anyone can read the end (a browser downloads as soon as it reads
    // "[succeed]") and before the end is signalled (a stop that saw the end may start again at once).
    exportSlot_.Release();
  }
  logs::Info("[diagnostic]export release lock");
  c->finished->Close();
  logs::Info("[diagnostic]export finish, state=%d", st);
}

Error Exporter::Download(const SessionPtr& s, const std::function<void(const std::string& path)>& serve,
                        const std::function<void(std::function<void()>)>& later) {
  std::shared_ptr<Ctx> c;
  {
    std::lock_guard<std::mutex> lk(mu_);
    c = current_;
  }
  if (!c) return Error(kUnknown);
  // The same permit as for an export, so a download during a running export, or a second one at a
  // time, is answered with busy. Callers must have passed checkExportCtx before.
  if (!exportSlot_.Acquire()) {
    logs::Warn("[diagnostic]flow limit");
    return Error(kBusy);
  }
  logs::Info("[diagnostic]download acquire lock");
  setState(c, kDownloading);
  // A destructor ends the download, so the permit comes back even if serve leaves by an exception.
  // When later is given it takes over end and must run it, or the permit stays taken.
  struct After {
    const std::function<void(std::function<void()>)>& later;
    std::function<void()> end;
    ~After() {
      if (later) later(std::move(end));
      else end();
    }
  } after{later, [this, c] {
            // The archive goes while the permit is still held. The other way round, a new export
            // could write its archive to the same path and lose it here.
            logs::Info("[diagnostic]zip clean");
            ::unlink(h_.archivePath.c_str());
            {
              // Free by the time anyone reads that the download has ended.
              std::lock_guard<std::mutex> lk(mu_);
              c->state = kDownloaded;
              exportSlot_.Release();
            }
            logs::Info("[diagnostic]download release lock");
          }};
  serve(h_.archivePath);
  return {};
}

void Exporter::SessionEnded(const std::string& sessionId) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!current_ || current_->currSessionId != sessionId) return;
  current_->ownerGone = true;
  current_->session.reset();
  // A running export is left to exportBackground, which sees ownerGone, and a download to its own
  // end step, which removes the archive once it has gone out.
  if (current_->done && current_->state != kDownloading) ::unlink(h_.archivePath.c_str());
}

// ---- requests ----

bool checkPermission(Transaction& t) {
  uint32_t level = 0, group = 0;
  if (common::tolvutils::GetValFromCtx(&t, "userLevel", &level)) {
    logs::Error("[permission]failure to get userLevel");
    return false;
  }
  // 65535 is the mark for "no level" and passes the decision to the group; any other level decides
  // alone, so 3 is allowed and 0 refused whatever the group. A value that cannot be read refuses
  // as well.
  if (level != 65535) return level != 0;
  if (common::tolvutils::GetValFromCtx(&t, "userGroupId", &group)) {
    logs::Error("[permission]failure to get userGroupId");
    return false;
  }
  if (group >= 1 && group <= 3) return true;
  return group == 5 && common::rpc::IsSeparationMode();
}

Error DiagnosticExport(Transaction& t, const DiagnosticReq& req, std::string& answer) {
  logs::Info("[diagnostic]begin to export=%v", "{" + req.ReqMethod + " " + req.Operation + "}");
  if (!checkPermission(t)) return Error(kUnauthorized);
  return Exporter::Process().Export(t.GetSession(), req, answer);
}

Error DiagnosticDownloader::CompletePath(Transaction&, const std::string&, std::string& path) {
  // The requested path is ignored, so a client cannot choose another file through this type.
  path = kArchivePath;
  return {};
}

Error DiagnosticDownloader::Authentication(Transaction& t, const std::string&) {
  if (!checkPermission(t)) return Error("rpc has no authentication");
  // The right alone is not enough: the session must also own the current export, and that export
  // must not be canceled.
  return Exporter::Process().checkExportCtx(t.GetSession());
}

Error DiagnosticDownloader::Download(Transaction& t, const std::string&) {
  // The archive is a download until it has gone out to the client.
  return Exporter::Process().Download(
      t.GetSession(),
      [&t](const std::string&) {
        common::rt::WillBlock();
        // The path passed in is ignored, so the directory and name here must stay in step with
        // kArchivePath, where the export writes.
        t.Output.DownloadBeneath(kArchiveDir, "diagnose.zip");
      },
      [&t](std::function<void()> end) { t.Output.AfterAnswer(std::move(end)); });
}

void RegisterDownloaders() {
  service::wload::RegisterDirectDownloader("diagnose", std::make_shared<DiagnosticDownloader>());
  service::wload::RegisterDirectDownloader("currentCfg", std::make_shared<CfgDownloader>());
  service::wload::RegisterDirectDownloader("debuglog", std::make_shared<DebugDownloader>());
  service::wload::RegisterAsyncHandler(
      "diagnose", [](Transaction& t, const std::string& urlType, const std::string& method, std::string& answer) {
        // Filled by position: urlType becomes ReqMethod and method becomes Operation, the two
        // values that Export compares.
        return DiagnosticExport(t, DiagnosticReq{urlType, method}, answer);
      });
}

}  // namespace module::diagnose
