// The upload pipeline: token, checks, the temporary file written in 1 MiB chunks, the rename into
// place, then the device's file service and code-signature check (device kinds) or the business
// server's notice and polling (business kinds).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "common/fex/fex.h"
#include "common/rpc/fetch.h"
#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "common/rt/json_writer.h"
#include "common/tolvutils/ctx_values.h"
#include "common/tolvutils/xml.h"
#include "service/wload/wload.h"
#include "ziv/conn_record.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/files.h"

namespace service::wload {

namespace logs = ziv::core::logs;
namespace utils = ziv::core::utils;
namespace json = boost::json;

namespace {

// Brings an uploaded file from the request to its target path and then has it processed. upload()
// holds a token while uploadFileNetconf or uploadFile runs; each fills a Target, and
// checkBeforeUpload claims the path and reserves disk space in a Hold. generateAndSaveFile streams
// the part into a temporary file and renames it onto the target, after which the device or the
// business server is notified. Hold and the local guards give back what was taken on every return,
// so it has to be recorded in them as soon as it is acquired. The Hold must outlive the
// notification, because its claim keeps other uploads off the path.
struct Target {
  std::string dir;
  int64_t limit = 0;
  int64_t bitmap = 0;
  bool business = false;
};

// What one upload holds while it runs: its claim on the target path and its announced disk space.
struct Hold {
  std::string path;
  uint64_t claim = 0;
  bool claimed = false;
  uint64_t dev = 0;
  int64_t announced = 0;  // reserved and not yet written
  // Returns the part of the reservation that was never written, then gives up the claim. After a
  // takeover claimed is still true, but Release ignores the outdated id.
  ~Hold() {
    if (announced > 0) state().space.Written(dev, announced);
    if (claimed) state().claims.Release(path, claim);
  }
  void wrote(int64_t n) {
    // The count may exceed what is left of the reservation, for example when no length was given
    // and announced is 0, so only the reserved part is returned.
    const int64_t k = std::min(n, announced);
    if (k > 0) state().space.Written(dev, k);
    announced -= k;
  }
};

int64_t ContentLength(Transaction* t) { return t->Input.HttpRequest->ContentLength; }

// The first text goes to the client and the second to the log. The log text is passed as an
// argument so that a percent sign in it is not read as a format.
Error Failure(const char* text, const char* logText) {
  logs::Error("%s", logText);
  return Error(text);
}

// Clears away the temporary file of an earlier upload of the same name. If that upload is still
// running it keeps writing through its open descriptor, and fails at the end when it no longer
// holds the claim.
void removeSessionOldFile(const std::string& id, const std::string& name) {
  const std::string victim = state().sessionUploadFiles.TakeByName(id, name);
  if (victim.empty()) return;
  removeFile(victim);
  logs::Debug("[wload]remove session old file, fileName:%s", utils::PathAnonymize(name));
}

Error checkBeforeUpload(Transaction* t, wloadRequestData& r, const Target& target, Hold& hold) {
  // Any directory the client sent is dropped before the name is checked, and the shortened name
  // stays in the record for the later steps.
  r.fileName = CutName(r.fileName);
  if (!ValidFileName(r.fileName)) return Failure(kBadName, "[wload]The file name is invalid");
  if (!checkFileSuffix(r.fileName, target.bitmap)) {
    logs::Error("[wload]The file suffix mismatch, and the file name is %s, and reqType is %d",
                utils::PathAnonymize(r.fileName), target.bitmap);
    return Error(kBadSuffix);
  }
  if (!utils::FileExists(kUploadDir)) return Failure(kNoPath, "[wload]The file path does not exist");
  std::string id;
  if (auto err = GetSessionId(t, id)) return err;
  hold.path = target.dir + "/" + r.fileName;
  hold.claim = state().nextClaim.fetch_add(1);
  // The claim has to come before removeSessionOldFile: a request refused here then leaves the file
  // of the running upload alone.
  if (state().claims.Claim(hold.path, id, hold.claim) == ClaimTable::Outcome::kRefused) {
    logs::Error("[wload]the target is being uploaded, fileName:%s", utils::PathAnonymize(r.fileName));
    return Error(kSameName);
  }
  hold.claimed = true;
  removeSessionOldFile(id, r.fileName);
  const int64_t length = ContentLength(t);
  int64_t avail = 0, total = 0, used = 0;
  struct stat st;
  // Unknown free space does not stop the upload. It goes on without a reservation, and
  // saveFileToDisk still checks the space for each chunk.
  if (utils::GetFsInfo(target.dir, avail, total, used) || ::stat(target.dir.c_str(), &st) != 0) {
    logs::Error("[wload]get fsinfo failed");
  } else {
    logs::Debug("[wload]available:%d, fileLen:%d", avail, length);
    hold.dev = static_cast<uint64_t>(st.st_dev);
    // A negative length reserves nothing. announced is set only after Reserve has succeeded, since
    // otherwise the destructor would return space that belongs to other uploads.
    if (length >= 0) {
      if (!state().space.Reserve(hold.dev, avail, length)) return Failure(kNoSpace, "[wload]no space left on device");
      hold.announced = length;
    }
  }
  const int64_t limit = target.limit == 0 ? kDefaultSizeLimit : target.limit;
  // This is the length of the whole request body, known before anything is read. A request without
  // a usable length passes here and is stopped by the byte count in saveFileToDisk.
  if (length > limit) return Failure(kTooBig, "[wload]The file size exceeds the requirements");
  return {};
}

// CurrentCacheBytes is taken as KiB here: 8 becomes 8192 bytes. The cap is compared after
// dividing, so that a huge setting cannot overflow in the multiplication. The result is used only
// for the debug line in saveFileToDisk; the reads there go by kChunk.
int64_t CappedCache(bool upload, int64_t floor, int64_t fallback) {
  const int64_t kib = CurrentCacheBytes(upload);
  if (kib <= 0) return fallback;
  if (kib > kMaxCacheBytes / 1024) return kMaxCacheBytes;
  return std::max(kib * 1024, floor);
}

Error saveFileToDisk(Transaction* t, wloadRequestData& r, int fd, int64_t limit, Hold& hold) {
  if (!r.part) return Failure(kWriteFail, "[wload]part is nil");
  logs::Debug("[wload]uploadFileCacheSize:%d, downloadFileCacheSize:%d, fileLimitSize:%d", CappedCache(true, 16, 16),
              CappedCache(false, 0, 4096), limit);
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  int64_t total = 0;
  for (;;) {
    int64_t n = 0;
    bool ended = false;
    std::string rerr;
    // One read may return less than asked for, so the chunk is filled first. The space check and
    // the disk flush below then run once per chunk and not once per network read.
    while (n < kChunk) {
      long k = r.part->Read(chunk.get() + n, static_cast<size_t>(kChunk - n), rerr);
      if (k < 0) {
        // The body stopped before the part's closing boundary: nothing of it is kept.
        if (ziv::IsConnClosed(*t)) {
          logs::Warn("[wload]req was closed");
          return Error(kReqClosed);
        }
        logs::Error("[wload]read error:%s", rerr);
        return Error(kWriteFail);
      }
      if (k == 0) {
        ended = true;
        break;
      }
      n += k;
    }
    if (n > 0) {
      // Tested before the chunk is written, so the file never grows past the limit. A total that
      // equals the limit is still accepted.
      if (total + n > limit) return Failure(kTooBig, "[wload]The file size exceeds the requirements");
      struct statvfs sv;
      // Free space is read again for each chunk because other writers may have used it since the
      // reservation. If fstatvfs fails, the write itself has to report a full disk.
      if (::fstatvfs(fd, &sv) == 0 && static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize) < n) {
        return Failure(kNoSpace, "[wload]no space left on device");
      }
      for (int64_t off = 0; off < n;) {
        ssize_t w = ::write(fd, chunk.get() + off, static_cast<size_t>(n - off));
        // An interrupted write is repeated from the same offset, and a short one continues after
        // the bytes already written.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          // A write that returns 0 sets no errno, so it is treated as a full disk and not given a
          // stale code.
          const int e = w < 0 ? errno : ENOSPC;
          logs::Error("[wload]write to file failed, and error message is %s", std::strerror(e));
          return Error(e == ENOSPC ? kNoSpace : kWriteFail);
        }
        off += w;
      }
      if (auto err = utils::FdataSync(fd)) logs::Error("[wload]disk flush failed:%s", err.Text());
      total += n;
      // Written bytes already lower the free space the file system reports. Without reducing the
      // reservation by the same amount they would count twice against other uploads.
      hold.wrote(n);
    }
    if (ended) {
      // A client that has disconnected by now fails the upload although the whole part has
      // arrived, so nothing is renamed into place for it.
      if (ziv::IsConnClosed(*t, std::chrono::milliseconds(1))) {
        logs::Warn("[wload]req was closed");
        return Error(kReqClosed);
      }
      logs::Debug("[wload]read finish");
      return {};
    }
  }
}

// Opens a new temporary file next to the target (a fresh number when the name is taken).
int openTemp(const std::string& target, std::string& temp) {
  for (int tries = 0; tries < 100; ++tries) {
    temp = target + ".uploadtemp" + std::to_string(getRandomNum());
    // O_EXCL makes the open fail when the name exists, so two uploads can never share a temporary
    // file, and a link planted under that name is not followed. Only EEXIST leads to another
    // number; other errors are returned at once.
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

Error generateAndSaveFile(const Target& target, wloadRequestData& r, Transaction* t, Hold& hold, std::string& out) {
  const std::string path = hold.path;
  std::string id;
  if (GetSessionId(t, id)) return Error(kNoSession);
  std::string temp;
  const int fd = openTemp(path, temp);
  if (fd < 0) {
    logs::Error("[wload]create target file failed");
    return Error(kNoTemp);
  }
  // Entered before the first byte is written, so that a newer upload of the same name can find and
  // remove this file through TakeByName.
  state().sessionUploadFiles.Add(id, temp);
  const bool progress = r.businessType == "uploadSysFile";
  const std::string key = id + "+" + r.timeFlag;
  if (progress) {
    std::lock_guard<std::mutex> lk(state().progressMu);
    // The second value is the expected size in whole MiB, rounded down: a body of 5767168 bytes
    // gives 5. A negative length counts as 0.
    state().uploadProgress[key] = {temp, std::max<int64_t>(ContentLength(t), 0) / 1048576};
  }
  struct Cleanup {
    int fd;
    std::string id, temp, key;
    bool progress;
    ~Cleanup() {
      ::close(fd);
      state().sessionUploadFiles.Remove(id, temp);
      if (progress) {
        std::lock_guard<std::mutex> lk(state().progressMu);
        auto it = state().uploadProgress.find(key);
        // A newer upload with the same key may have replaced the entry, so it is erased only while
        // it still names this temporary file.
        if (it != state().uploadProgress.end() && it->second.first == temp) state().uploadProgress.erase(it);
      }
    }
  } cleanup{fd, id, temp, key, progress};
  const int64_t limit = target.limit == 0 ? kDefaultSizeLimit : target.limit;
  if (auto err = saveFileToDisk(t, r, fd, limit, hold)) {
    removeFile(temp);
    return err;
  }
  // Mode and group are set through the descriptor before the rename, so the file does not appear
  // under its final name with the earlier mode. A uid of -1 leaves the owner unchanged.
  if (::fchmod(fd, 0660) != 0) logs::Error("[wload]chmod to 0660 failed");
  if (target.business && ::fchown(fd, static_cast<uid_t>(-1), kBusinessGroup) != 0) logs::Error("[wload]chown failed");
  // A newer upload of this session took the target over: this one ends here.
  if (!state().claims.Holds(path, hold.claim) || ::rename(temp.c_str(), path.c_str()) != 0) {
    removeFile(temp);
    logs::Error("[wload]rename temp file failed");
    return Error(kNoPath);
  }
  // Ends the phase in which the same session may take the path over: the file is about to be
  // processed, so another upload to it is refused until hold is destroyed.
  state().claims.Written(path, hold.claim);
  out = path;
  return {};
}

bool isResponseOk(const std::string& reply) {
  std::vector<std::string> names;
  if (common::tolvutils::XmlParserHandler(reply, false, &names)) {
    logs::Error("[wload]parse xml failed");
    return false;
  }
  return std::find(names.begin(), names.end(), "ok") != names.end();
}

Error uploadFileNetconf(Transaction* t, wloadRequestData& r) {
  logs::Debug("[wload]uploadFileNetconf begins");
  const uploadConfigDef rule = UploadRule(r.businessType);
  Target target{kUploadDir, rule.FileLimitSize, rule.FileLimitType, false};
  Hold hold;
  if (auto err = checkBeforeUpload(t, r, target, hold)) return err;
  std::string path;
  if (auto err = generateAndSaveFile(target, r, t, hold, path)) return utils::ErrPathAnonymize(err);
  const int64_t index = getRandomNum();
  logs::Debug("[wload]notifyV8HandleUploadFile index:%d", index);
  if (sendV8FileOpMsg(index, "upload", r.businessType, r.fileName) != 0) return Error(kUploadError);
  if (rule.validate) {
    // The prefix is added only to the name sent to the device: a.zip of type
    // "uploadIndustryComplianceFile" is checked as "$_install_mod/a.zip", while path still names
    // the file in the upload directory.
    if (auto err = validateFile(rule.dirPrefix + r.fileName, t)) {
      // An unconfirmed file does not stay on the device.
      removeFile(path);
      return err;
    }
  }
  return {};
}

// ---- business servers ----

std::string JsonText(std::string_view s) {
  std::string o;
  common::rt::AppendJsonString(o, s);
  return o;
}

// An integer member of a JSON object: absent reads 0; false for another kind.
bool IntMember(const json::object& o, const char* k, int64_t& out) {
  out = 0;
  const json::value* v = o.if_contains(k);
  if (!v) return true;
  // The parser stores 5 as a signed integer but 5.0 as a double, so 5.0 is refused, as are strings
  // and numbers above INT64_MAX.
  if (v->is_int64()) out = v->as_int64();
  else if (v->is_uint64() && v->as_uint64() <= INT64_MAX) out = static_cast<int64_t>(v->as_uint64());
  else return false;
  return true;
}

// The "result" of an answer of the form {"index":n,"result":n,...}; false when it is not such JSON.
bool ResultOf(const std::string& text, bool withErr, int64_t& result) {
  // The overload with an error code reports bad JSON without throwing.
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  const auto& o = v.as_object();
  int64_t x = 0;
  // An absent "result" reads as 0, which the callers treat as a failure. The index is checked for
  // its kind only and not compared with the one sent.
  if (!IntMember(o, "index", x) || !IntMember(o, "result", result)) return false;
  if (withErr) {
    if (!IntMember(o, "errCode", x)) return false;
    if (const json::value* m = o.if_contains("errMsg"); m && !m->is_string()) return false;
  }
  return true;
}

Error checkState(Transaction* t, const wloadRequestData& r, int64_t index) {
  const auto deadline = std::chrono::steady_clock::now() + common::rt::Seconds(1800);
  for (;;) {
    // Starts at 0, the failure value, so a missing server ends the polling in the same way as an
    // unreadable answer.
    int64_t st = 0;
    common::rpc::AnalysisProcessInfo info;
    if (!getWLoadServer(r.businessType, t, info)) {
      logs::Error("[wload]no server found for key=%s", r.businessType);
    } else {
      auto res = common::rpc::RpcCallWloadJson(CallOf(r, 3, "{\"index\":" + std::to_string(index) + "}"), info);
      if (!ResultOf(res->GetDataResult, false, st)) {
        logs::Error("[wload]parse json error:%s", res->GetDataResult);
        st = 0;
      }
    }
    if (st == 1) return {};
    if (st != 2) {
      if (st == 0) logs::Error("[wload]business process file error");
      return Error(kUploadError);
    }
    common::rt::WillBlock();
    std::this_thread::sleep_for(common::rt::Seconds(3));
    // Tested after the pause, so at least one poll is made. With pauses of 3 seconds and a limit
    // of 1800, at most about 600 polls fit.
    if (std::chrono::steady_clock::now() >= deadline) {
      logs::Error("[wload]check state timeout");
      return Error(kCheckTimeout);
    }
  }
}

Error notifyBusinessJsonRpc(Transaction* t, const std::string& path, const wloadRequestData& r) {
  const int64_t index = getRandomNum();
  logs::Debug("[wload]notifyBusinessHandleUploadFileWithJsonRpc begins");
  // The JSON is put together by hand, so each string has to pass through JsonText; a quote in a
  // file name would otherwise break the body.
  std::string body = "{\"filePath\":" + JsonText(path) + ",\"index\":" + std::to_string(index) +
                     ",\"language\":" + std::to_string(r.language) + ",\"vsys\":" + JsonText(r.vsysName) +
                     ",\"type\":" + JsonText(r.businessType) + ",\"typeState\":" + JsonText(r.typeState) + "}";
  logs::Debug("[wload]businessReqParam.RequestParam:%s", body);
  common::rpc::AnalysisProcessInfo info;
  if (!getWLoadServer(r.businessType, t, info)) {
    logs::Error("[wload]no server found for key=%s", r.businessType);
    return Error("no server found for key=" + r.businessType);
  }
  auto res = common::rpc::RpcCallWloadJson(CallOf(r, 2, std::move(body)), info);
  logs::Debug("[wload]result.GetDataResult:%s", res->GetDataResult);
  int64_t result = 0;
  if (!ResultOf(res->GetDataResult, true, result)) {
    logs::Error("[wload]file upload Error:%s", res->GetDataResult);
    return Error(kUploadError);
  }
  // 1 means the server is done, 2 that it is still working and must be polled with the same index;
  // anything else is a failure.
  if (result == 1) return {};
  if (result == 0) {
    logs::Error("[wload]business process file error");
    return Error(kUploadError);
  }
  if (result != 2) return Error(kUploadError);
  return checkState(t, r, index);
}

// Talks to the server in up to three steps: callback 1 asks for the limits and the directory, 2
// announces the stored file and 3 polls for the result.
Error uploadFile(Transaction* t, wloadRequestData& r) {
  logs::Debug("[wload]uploadFile begins");
  common::rpc::AnalysisProcessInfo info;
  if (!getWLoadServer(r.businessType, t, info)) {
    logs::Error("[wload]no server found for key=%s", r.businessType);
    return Error("no server found for key=" + r.businessType);
  }
  const std::string body = "{\"type\":" + JsonText(r.businessType) + "}";
  logs::Debug("[wload]businessReqParam.RequestParam:%s", body);
  auto res = common::rpc::RpcCallWloadJson(CallOf(r, 1, body), info);
  // An empty list gives the limit 0, which the later checks replace by kDefaultSizeLimit.
  Target target{kUploadDir, res->FileTypeSizeLimit.empty() ? 0 : res->FileTypeSizeLimit.front(), res->FileTypeBitMap,
                true};
  if (!res->GetDataResult.empty()) {
    boost::system::error_code ec;
    json::value v = json::parse(res->GetDataResult, ec);
    const json::value* fp = !ec && v.is_object() ? v.as_object().if_contains("filePath") : nullptr;
    // An answer that is not an object, or whose path is not a string, is only logged, and the file
    // goes to kUploadDir. A path that is a string but not acceptable ends the upload below.
    if (ec || !v.is_object() || (fp && !fp->is_string())) {
      logs::Error("[wload]get filepath error:%s", ec ? ec.message() : std::string("not a path record"));
    } else if (fp && !fp->as_string().empty()) {
      std::string dir(fp->as_string());
      // Only an absolute, clean directory: anything else could place the file elsewhere.
      if (dir[0] != '/' || utils::CleanPath(dir) != dir) return Failure(kNoPath, "[wload]The file path does not exist");
      // checkBeforeUpload joins directory and name with a slash, so the root becomes an empty
      // string: "/" with a.bin gives "/a.bin" and not "//a.bin".
      target.dir = dir == "/" ? "" : dir;
    }
  }
  Hold hold;
  if (auto err = checkBeforeUpload(t, r, target, hold)) return err;
  std::string path;
  if (auto err = generateAndSaveFile(target, r, t, hold, path)) return utils::ErrPathAnonymize(err);
  Error err = notifyBusinessJsonRpc(t, path, r);
  // The file is removed after success and failure alike, so the server must be finished with it by
  // the time it reports 1.
  removeFile(path);
  return err;
}

}  // namespace

bool getWLoadServer(const std::string& type, Transaction* t, common::rpc::AnalysisProcessInfo& info) {
  if (!common::rpc::GetMappingStrToServer(type, info)) return false;
  if (info.SupportVsys == 1) return true;
  std::string vsys;
  // A failed lookup is only logged; what decides is whether the name then reads "public".
  if (common::tolvutils::GetValFromCtx(t, "vsysName", &vsys)) logs::Error("failure to get vsys name");
  if (vsys == "public") return true;
  // A type that does not serve virtual systems is not offered to one.
  logs::Error("[wload]%s not support vsys", type);
  return false;
}

Error sendNetconfRequest(const std::string& xml, Transaction* t, std::string& reply) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + xml;
  // NETCONF 1.0 ends each message with the marker ]]>]]>. It is added unless the caller already
  // supplied it, and cut from the reply below so that the XML parser sees only the document.
  if (text.size() < 6 || text.compare(text.size() - 6, 6, "]]>]]>") != 0) text += "]]>]]>";
  logs::Debug("[wload]reqStr with tag:%s", text);
  common::fex::ConnOption o;
  o.Ctx = t;
  common::fex::Value answer;
  if (auto err = common::fex::Send({common::fex::NetConf, text, common::rt::Seconds(900), &o}, answer)) {
    logs::Error("[wload]failure to send, err=%s", err.Text());
    return err;
  }
  if (!answer.IsText()) {
    logs::Error("[wload]failure to parse");
    return Error("unexpected response type");
  }
  reply = answer.TakeStr();
  if (reply.size() >= 6 && reply.compare(reply.size() - 6, 6, "]]>]]>") == 0) reply.resize(reply.size() - 6);
  return {};
}

// A transport error is returned unchanged, while a reply without an "ok" element becomes
// kInvalidFile, which UploadErrCode reports as "599".
Error validateFile(const std::string& name, Transaction* t) {
  logs::Debug("[wload]validateFile begins, fileName:%s", utils::PathAnonymize(name));
  const std::string xml = CheckSoftwareXml(name, getRandomNum());
  std::string reply;
  if (auto err = sendNetconfRequest(xml, t, reply)) {
    logs::Error("[wload]sendNetconfRequest error:%s", err.Text());
    return err;
  }
  if (!isResponseOk(reply)) {
    logs::Error("[wload]file is invalid");
    return Error(kInvalidFile);
  }
  return {};
}

Error upload(Transaction* t, wloadRequestData& r) {
  // Refused at once when no token is free, unlike a download, which waits briefly.
  if (!state().uploadToken.Take(CurrentUploadMaxNum())) {
    logs::Error("[wload]acquire upload token failed");
    return Error(kNoToken);
  }
  logs::Debug("[wload]upload token acquired");
  // Declared after the successful Take, so a refused request gives nothing back, and released only
  // when the notification and polling have ended too.
  struct Token {
    ~Token() {
      logs::Debug("[wload]upload token released");
      state().uploadToken.Give();
    }
  } token;
  common::rt::WillBlock();
  if (InList(6, r.businessType)) return uploadFileNetconf(t, r);
  return uploadFile(t, r);
}

}  // namespace service::wload
