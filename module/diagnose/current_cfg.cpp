/*
 * Exports the running configuration as a zip file in the session's download directory and later
 * serves that file. GenerateCurrentCfg takes the only slot, checks rights and free space, and has
 * the device's command line write the configuration to flash. The output is then moved into the
 * session directory and packed under a fixed name. CfgDownloader works on that same directory: it
 * completes the requested path, checks rights again, and deletes the file once it has been served.
 * Guard objects give back the slot, the connection and the output file on each return.
 */
#include "module/diagnose/current_cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "common/fex/fex.h"
#include "common/rpc/rights.h"
#include "common/rt/go.h"
#include "common/rt/json_writer.h"
#include "common/tolvutils/ctx_values.h"
#include "common/tolvutils/semaphore.h"
#include "common/tolvutils/zip.h"
#include "module/diagnose/files.h"
#include "ziv/conn_record.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/files.h"

namespace module::diagnose {

namespace logs = ziv::core::logs;
namespace utils = ziv::core::utils;
namespace fex = common::fex;
using common::rt::Error;
using ziv::core::context::Transaction;

namespace {

constexpr const char* kCfgName = "zuvcfg.cfg";
constexpr const char* kZipName = "zuvcfg.zip";

// ErrCode 0 is success, 1 a failed export, 2 a busy slot, 3 missing rights and 4 too little space.
// For 1, ErrExtend tells the step: 0 no virtual system or connection, 1 sending, 2 a bad reply or
// result, 3 a client that has gone, 4 packing.
struct CurrCfgResp {
  std::string FileName;
  int64_t ErrCode = 0;
  int64_t ErrExtend = 0;
};

std::string Answer(const CurrCfgResp& r) {
  std::string out;
  common::rt::JsonWriter(out).BeginObject().Key("fileName").String(r.FileName).Key("errCode").Int(r.ErrCode)
      .Key("errExtend").Int(r.ErrExtend).EndObject();
  return out;
}

CurrCfgResp Fail(int64_t code, int64_t extend) { return {"", code, extend}; }

// One export at a time for the whole process. The semaphore is never deleted, so it stays usable
// during shutdown.
common::tolvutils::Semaphore& currentCfgSlot() {
  static auto* s = new common::tolvutils::Semaphore(1);
  return *s;
}

// Packs the output file into the session directory; the output file is gone afterwards whatever happens.
CurrCfgResp cfgZip(Transaction* t, const std::string& output) {
  // Declared before the first return, so the early failures below remove the output too. After a
  // successful rename the old path no longer exists and the unlink does nothing.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{output};
  if (!t || !t->GetSession()) return Fail(1, 4);
  const std::string dir = SessionDownloadDir(t->GetSession()->SessionID());
  if (auto err = MakeDirs(dir, 0700)) {
    logs::Error("mkdir err=%s", utils::ErrPathAnonymize(err).Text());
    return Fail(1, 4);
  }
  // The names are fixed, so a new export replaces the previous one of the same session.
  const std::string cfg = dir + "/" + kCfgName, zip = dir + "/" + kZipName;
  ::unlink(cfg.c_str());
  // A rename cannot cross file systems, so the flash and the download directory must share one;
  // otherwise the export ends with extend 4.
  if (::rename(output.c_str(), cfg.c_str()) != 0) {
    logs::Error("rename err=%s", utils::ErrPathAnonymize(Error("rename " + output + " " + cfg + ": " + std::strerror(errno))).Text());
    return Fail(1, 4);
  }
  ::unlink(zip.c_str());
  Error err = common::tolvutils::ZipFileCompress(zip, {cfg}, {});
  ::unlink(cfg.c_str());
  if (err) {
    logs::Error("zip err=%s", utils::ErrPathAnonymize(err).Text());
    return Fail(1, 4);
  }
  // Only the bare name is returned; CompletePath puts the session directory in front of it when
  // the download is requested.
  return {kZipName, 0, 0};
}

CurrCfgResp generateCfgWithCmd(Transaction* t) {
  uint32_t vsysID = 0;
  if (common::tolvutils::GetValFromCtx(t, "vsysID", &vsysID)) return Fail(1, 0);
  fex::ConnOption o;
  o.Ctx = t;
  o.VpnId = vsysID;
  o.AutoClose = true;
  fex::ConnPtr conn;
  if (fex::GetConnManual(fex::WebCLI, o, conn)) return Fail(1, 0);
  // Created only once a connection was obtained, so the destructor has one to close. It runs after
  // the packing, as the last return calls cfgZip first.
  struct Closing {
    fex::ConnPtr& c;
    ~Closing() { c->CloseConnManual(); }
  } closing{conn};
  // The time in milliseconds names the output, for example 1700000000000.cfg, so successive
  // exports do not normally meet the same file.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string name = std::to_string(ms) + ".cfg";
  // The command gets the bare name, while this code looks for the result under kFlashDir; both
  // must mean the same file.
  const std::string output = std::string(kFlashDir) + "/" + name;
  fex::Value answer;
  common::rt::WillBlock();
  // Waits up to an hour. On an error the command may already have written part of the file, hence
  // the unlink here and on the failures below.
  if (auto err = conn->Send("display current-configuration > " + name + "\n", common::rt::Seconds(3600), answer)) {
    ::unlink(output.c_str());
    logs::Error("cfg cmd send err=%s", err.Text());
    return Fail(1, 1);
  }
  if (!answer.IsCli()) {
    ::unlink(output.c_str());
    logs::Error("cfg cmd parse resp err, original=%v", answer.Describe());
    return Fail(1, 2);
  }
  // Starts as a failure value; only a result that can be read and equals 0 goes on.
  uint64_t code = 1;
  if (fex::GetCmdResultCode(answer.Cli().CmdResult, code) || code != 0) {
    logs::Error("cfg cmd exec err, tlv=%v, display=%s", fex::RecordsText(answer.Cli().CmdResult), answer.Cli().Display);
    ::unlink(output.c_str());
    return Fail(1, 2);
  }
  // The command can take long, so packing is skipped when the client has gone in the meantime.
  if (ziv::IsConnClosed(*t)) {
    ::unlink(output.c_str());
    return Fail(1, 3);
  }
  // From here cfgZip is responsible for removing the output.
  return cfgZip(t, output);
}

}  // namespace

std::string GenerateCurrentCfg(common::rpc::Transaction* t, const std::string&) {
  auto& slot = currentCfgSlot();
  common::rt::WillBlock();
  // Waits at most one second for a running export and then reports it as busy. The guard below is
  // declared after this return, so a slot that was not taken is not given back.
  if (!slot.TryAcquire(common::rt::Seconds(1))) return Answer(Fail(2, 0));
  struct Give {
    common::tolvutils::Semaphore& s;
    ~Give() { s.Release(); }
  } give{slot};
  if (!t || !common::rpc::CheckMustLevel3(t)) return Answer(Fail(3, 0));
  int64_t avail = 0, total = 0, used = 0;
  // A failed query is answered like too little space, and the log then shows whatever avail holds,
  // initially 0.
  if (utils::GetFsInfo(kTransferDownloadDir, avail, total, used) || avail < kCfgFreeSpace) {
    logs::Error("avail file size=%d", avail);
    return Answer(Fail(4, 0));
  }
  return Answer(generateCfgWithCmd(t));
}

Error CfgDownloader::CompletePath(Transaction& t, const std::string& reqPath, std::string& path) {
  const auto& s = t.GetSession();
  if (!s) return Error("session nil");
  path = SessionDownloadDir(s->SessionID()) + "/" + reqPath;
  // A path that cleaning would alter is refused and not corrected, so the caller gets either the
  // exact path or an error.
  if (utils::CleanPath(path) != path) return Error("invalid path");
  return {};
}

Error CfgDownloader::Authentication(Transaction& t, const std::string&) {
  if (!common::rpc::CheckMustLevel3(&t)) return Error("rpc has no authentication");
  return {};
}

Error CfgDownloader::Download(Transaction& t, const std::string& path) {
  const auto& s = t.GetSession();
  const std::string dir = s ? SessionDownloadDir(s->SessionID()) : std::string();
  // The slash belongs to the comparison: without it, a directory named abc1 would pass as lying
  // within abc.
  if (dir.empty() || !path.starts_with(dir + "/")) return Error("invalid path");
  // The remainder after the slash, such as zuvcfg.zip, serves both the download and the removal,
  // each relative to the directory.
  const std::string rel = path.substr(dir.size() + 1);
  common::rt::WillBlock();
  t.Output.DownloadBeneath(dir, rel);
  // Served once: gone whatever the serving did (never through a link).
  if (int d = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::unlinkat(d, rel.c_str(), 0);
    ::close(d);
  }
  return {};
}

}  // namespace module::diagnose
