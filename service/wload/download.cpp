// The download side of the transfer service: the registries of direct downloaders and asynchronous
// handlers, and the direct download of "/directDownload".
#include "service/wload/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "common/rpc/json_decode.h"
#include "common/rt/go.h"
#include "common/rt/json_writer.h"
#include "common/tolvutils/ctx_values.h"

#include "service/wload/wload.h"
#include "service/wload/wload_service.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/http/answer_end.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/files.h"
#include "ziv/core/utils/anomaly.h"
#include "ziv/core/utils/utils.h"

namespace service::wload {

namespace logs = ziv::core::logs;
namespace utils = ziv::core::utils;

namespace {

// Hands files to clients and steers exports. download() takes a token, then chooses by business
// type between a path built under a fixed directory and a path reported by a business server over
// RPC; both routes end in serveOpened, which passes an open descriptor to the response.
// asyncDownloadFile and cancelExport move no file data: one starts, stops or queries an export,
// the other sends a stop. DirectDownload takes no token and works through a downloader found by
// type. The two maps here share one mutex, and lookups return copies, so an entry is used after
// the lock is released.
struct Registries {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<DirectDownloader>> direct;
  std::map<std::string, AsyncHandler> async;
};
// Allocated on first use and never deleted, so a registration made during static initialisation
// finds it built, and a lookup during process exit cannot meet a destroyed map.
Registries& registries() {
  static auto* r = new Registries;
  return *r;
}

}  // namespace

void RegisterDirectDownloader(const std::string& fileType, std::shared_ptr<DirectDownloader> d) {
  auto& r = registries();
  std::lock_guard<std::mutex> lk(r.mu);
  // A replaced downloader is not destroyed under a running request: whoever found it earlier still
  // holds a shared_ptr to it.
  r.direct[fileType] = std::move(d);
}

std::shared_ptr<DirectDownloader> FindDirectDownloader(const std::string& fileType) {
  auto& r = registries();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.direct.find(fileType);
  return it == r.direct.end() ? nullptr : it->second;
}

void RegisterAsyncHandler(const std::string& businessType, AsyncHandler h) {
  auto& r = registries();
  std::lock_guard<std::mutex> lk(r.mu);
  r.async[businessType] = std::move(h);
}

AsyncHandler FindAsyncHandler(const std::string& businessType) {
  auto& r = registries();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.async.find(businessType);
  // An unknown type yields an empty function, which tests false. asyncDownloadFile relies on that
  // to fall through to the RPC path.
  return it == r.async.end() ? AsyncHandler{} : it->second;
}

// Copies the request fields that the RPC calls have in common; the callback number tells the
// server which step is meant. Uploads use 1 to 3, exports use 17 for start and stop, 18 for
// polling and 19 for the finish notice, and asyncDownloadFile uses 21 and 22 and adds its own
// switch value afterwards.
common::rpc::RpcCallParam CallOf(const wloadRequestData& r, int64_t callbackType, std::string body) {
  common::rpc::RpcCallParam p;
  p.MappingStr = r.businessType;
  p.CallbackType = callbackType;
  p.RequestParam = std::move(body);
  p.FileQuery = r.fileQuery;
  p.SessionIndex = r.sessionIndex;
  return p;
}

// Both values are seconds. The times in startExportResp start at 0, so an answer that leaves them
// there gives {3, 300}, while (1, 20) is kept as it is.
PollTiming ExportPollTiming(int64_t intervalTime, int64_t expireTime) {
  // A pause under a second would poll the server without rest; a deadline of 0 or below is the default.
  return {intervalTime < 1 ? 3 : intervalTime, expireTime <= 0 ? 300 : expireTime};
}

// Each result ends in a slash because downloadFileNetconf appends the file name directly:
// "currentconfig" with a.zip gives /opt/zuvv8/home/kiv/download/a.zip.
std::string NetconfDownloadDir(const std::string& type) {
  if (type == "downloadIndustryComplianceFile") return "/opt/zuvv8/home/$_install_mod/";
  if (type == "currentconfig") return "/opt/zuvv8/home/kiv/download/";
  return "/opt/zuvv8/home/";
}

// Judges the path as text only; whether the file exists shows when it is opened. A path that is
// empty, relative or would be changed by CleanPath is refused, not corrected, so the string
// checked is the same string that is opened later.
Error checkAfterGenerateFile(const std::string& path, int64_t bitmap) {
  if (path.empty() || path[0] != '/' || utils::CleanPath(path) != path) {
    logs::Error("[wload]The file path is invalid");
    return Error(kBadDownloadName);
  }
  if (bitmap == kAllSuffixes) return {};
  if (!checkFileSuffix(path, bitmap)) {
    logs::Error("[wload]The file suffix mismatch or the file does not exist");
    return Error("download file does not exist or download file is not supported");
  }
  return {};
}

namespace {

// The file name without surrounding white space, checked; the record keeps the trimmed name.
Error checkBeforeDownload(wloadRequestData& r) {
  // For " a.txt " b is 1 and e is 5, so five characters from position 1 remain. A name of nothing
  // but white space gives npos, which needs its own case because substr would throw on it.
  const auto b = r.fileName.find_first_not_of(" \t\n\v\f\r");
  const auto e = r.fileName.find_last_not_of(" \t\n\v\f\r");
  r.fileName = b == std::string::npos ? std::string() : r.fileName.substr(b, e - b + 1);
  if (!ValidFileName(r.fileName)) {
    utils::AnomalyStatics("WLOAD", 4);
    logs::Error("[wload]The download file name is invalid, and the file name is %s",
                utils::PathAnonymizeEx(r.fileName, utils::PathAnonymizeMap()));
    utils::AnomalyStatics("WLOAD", 1);
    return Error(kBadDownloadName);
  }
  return {};
}

// Serves the open file fd (taken over) under the last element of reqName.
Error serveOpened(Transaction* t, int fd, const std::string& path, const std::string& reqName) {
  // Both callers pass the result of their open call straight in, so a failed open is reported
  // here, before Closer exists and could close a negative number.
  if (fd < 0) return Error(kNoDownloadFile);
  // Closes the descriptor on each return below, including the refusals, and only after
  // DownloadContent has returned.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // The descriptor is examined, not the path, so the type check applies to the very file that will
  // be sent even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Error(kNoDownloadFile);
  if (S_ISDIR(st.st_mode)) return Error("can not download dir");
  // Devices, FIFOs and sockets end here. Only a regular file gets O_NONBLOCK cleared on the next
  // line; downloadFileJsonRpc opens with that flag so that opening a FIFO without a writer cannot
  // hang the request.
  if (!S_ISREG(st.st_mode)) return Error(kNoDownloadFile);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  common::rt::WillBlock();
  t->Output.DownloadContent(fd, st, path, CutName(reqName));
  return {};
}

// ---- NETCONF kinds ----

Error downloadFileNetconf(Transaction* t, wloadRequestData& r) {
  logs::Info("[wload]downloadFileNetconf begins");
  const int64_t bitmap = kAllSuffixes;  // the one rule ("downloadIndustryComplianceFile") allows every suffix
  if (auto err = checkBeforeDownload(r)) return err;
  const std::string dir = NetconfDownloadDir(r.businessType);
  const std::string path = dir + r.fileName;
  // List 8 holds only "currentconfig". That file is written by the worker on request and deleted
  // again below, while the other types of list 7 are read without any export message.
  const bool exported = InList(8, r.businessType);
  if (exported) {
    const int64_t index = getRandomNum();
    logs::Info("[wload]notifyV8ExportFile index:%d", index);
    // A failed export returns at once, so no delete message follows it.
    if (sendV8FileOpMsg(index, "export", r.businessType, r.fileName) != 0) return Error(kExportFailed);
  }
  // From here on the error is kept in err and not returned, because the delete message below has
  // to go out after a refused path or a failed open as well.
  Error err = checkAfterGenerateFile(path, bitmap);
  // The file is opened beneath its directory: a link that leads out of it answers as a missing file.
  if (!err) err = serveOpened(t, utils::OpenBeneath(dir, r.fileName), path, r.fileName);
  if (exported) {
    // The exported copy is the worker's to remove, whether it was served or not.
    const int64_t index = getRandomNum();
    logs::Info("[wload]notifyV8DeleteFile index:%d", index);
    // A failed delete is only logged; the client's result stays that of the download.
    if (sendV8FileOpMsg(index, "delete", r.businessType, r.fileName) != 0) logs::Error("v8 delete file error");
  }
  return err;
}

// ---- business kinds ----

struct startExportResp {
  // 1 means the file is ready at FilePath, 2 that the export is still running, 0 that it failed.
  // Other values are treated as a failure by both readers.
  int64_t Result = 0;
  std::string FilePath;
  int64_t Index = 0;
  // Looked at only when the start answer has Result 0: 3 then becomes kKeyPairUnexportable, and
  // other codes become kExportFailed.
  int64_t ErrCode = 0;
  int64_t IntervalTime = 0;
  int64_t ExpireTime = 0;
};

// Decodes {"result","filePath","index","errCode",...}; false with the decoder's text.
bool decodeExportAnswer(const std::string& text, startExportResp& out, bool withTimes, std::string& err) {
  namespace d = common::rpc::detail;
  boost::json::value v;
  if (!d::ParseJson(text, v, err)) return false;
  // Text such as [] or 5 is valid JSON but has no members, and as_object would throw on it, so it
  // is turned into a decoder error first.
  if (!v.is_object()) {
    err = d::TypeError(d::KindName(v), "Go value of type wload.startExportResp");
    return false;
  }
  const auto& o = v.as_object();
  // The chain stops at the first member that does not decode: err then holds that member's text
  // and the later fields keep their defaults, so out is usable only after a true result.
  if (!d::DecodeInt(o, "result", out.Result, err) || !d::DecodeText(o, "filePath", out.FilePath, err) ||
      !d::DecodeInt(o, "index", out.Index, err) || !d::DecodeInt(o, "errCode", out.ErrCode, err)) {
    return false;
  }
  // Poll answers are decoded without the times, so a malformed time in one of them does not fail
  // the poll.
  return !withTimes ||
         (d::DecodeInt(o, "intervalTime", out.IntervalTime, err) && d::DecodeInt(o, "expireTime", out.ExpireTime, err));
}

// IndexBody(42) gives {"index":42}, the body of both the polls and the finish notice.
std::string IndexBody(int64_t index) {
  std::string out;
  common::rt::JsonWriter(out).BeginObject().Key("index").Int(index).EndObject();
  return out;
}

// One call of the type's server with a JSON body; false (logged) when there is no server.
bool callServer(Transaction* t, const wloadRequestData& r, int64_t callbackType, std::string body,
                std::unique_ptr<common::rpc::RpcCallResult>& res) {
  common::rpc::AnalysisProcessInfo info;
  // The server is looked up anew for each call. When none is found res stays as the caller passed
  // it, a null pointer in these callers, so it may be read only after a true result.
  if (!getWLoadServer(r.businessType, t, info)) {
    logs::Error("[wload]no server found for key=%s", r.businessType);
    return false;
  }
  res = common::rpc::RpcCallWloadJson(CallOf(r, callbackType, std::move(body)), info);
  return true;
}

// Builds the body for both "start" and "stop". With reserves false, as cancelExport passes it, the
// three reserve members are still present but hold empty strings.
std::string StartExportBody(const wloadRequestData& r, int64_t index, const std::string& action, bool reserves,
                            const std::string& formReserve) {
  std::string reserve, reserve2, reserve3;
  if (reserves) {
    // The meaning of the reserve members depends on the type: the two certificate types fill all
    // three from the record, "thrt_packet" sends its packet id in the first, and other types pass
    // on the form value.
    if (r.businessType == "uploadCert" || r.businessType == "downloadCert") {
      reserve = r.pkiPwd;
      reserve2 = r.pkiFormat;
      reserve3 = r.certType;
    } else if (r.businessType == "thrt_packet") {
      reserve = r.packetId;
    } else {
      reserve = formReserve;
    }
  }
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginObject();
  w.Key("language").Int(r.language).Key("vsys").String(r.vsysName).Key("type").String(r.businessType);
  w.Key("fileName").String(r.fileName).Key("index").Int(index).Key("action").String(action);
  w.Key("reserve").String(reserve).Key("reserve2").String(reserve2).Key("reserve3").String(reserve3);
  w.EndObject();
  return out;
}

Error notifyBusinessStartExport(Transaction* t, const wloadRequestData& r, int64_t index, startExportResp& resp,
                                int64_t& bitmap) {
  // This body can contain pkiPwd, which the record wipes when it is destroyed. Logging it the way
  // the poll bodies are logged would leave a lasting copy.
  std::string body = StartExportBody(r, index, "start", true, t->GetForm("reserve"));
  std::unique_ptr<common::rpc::RpcCallResult> res;
  if (!callServer(t, r, 17, std::move(body), res)) return Error("no server found for key=" + r.businessType);
  // Tested before decoding so that a call without an answer is reported as a failed export and not
  // as a JSON error.
  if (res->GetDataResult.empty()) {
    logs::Error("[wload]notify export start failed");
    return Error(kExportFailed);
  }
  std::string err;
  if (!decodeExportAnswer(res->GetDataResult, resp, true, err)) {
    logs::Error("[wload]json unmarshal error:%s", err);
    return Error("parse json error");
  }
  // The allowed suffixes come from the RPC result itself, not from the JSON text. They are applied
  // later by checkAfterGenerateFile to the path the server names.
  bitmap = res->FileTypeBitMap;
  return {};
}

// Polls the export state until the server reports the file, a failure or the deadline.
Error checkExportState(Transaction* t, const wloadRequestData& r, int64_t index, int64_t interval, int64_t expire,
                       std::string& path) {
  const PollTiming timing = ExportPollTiming(interval, expire);
  // The steady clock is used so that setting the system time neither cuts the wait short nor
  // prolongs it.
  const auto deadline = std::chrono::steady_clock::now() + common::rt::Seconds(static_cast<double>(timing.deadlineSeconds));
  for (;;) {
    // Checked before each poll and never during one, so a call or pause that runs past the
    // deadline still completes. With the defaults a poll goes out roughly every 3 seconds until
    // 300 have passed.
    if (std::chrono::steady_clock::now() > deadline) {
      logs::Error("[wload]check state timeout");
      return Error(kCheckTimeout);
    }
    const std::string body = IndexBody(index);
    logs::Info("[wload]businessReqParam.RequestParam:%s", body);
    std::unique_ptr<common::rpc::RpcCallResult> res;
    if (!callServer(t, r, 18, body, res)) return Error("no server found for key=" + r.businessType);
    if (res->GetDataResult.empty()) {
      logs::Error("[wload]check state failed");
      return Error("check state failed");
    }
    startExportResp st;
    std::string err;
    if (!decodeExportAnswer(res->GetDataResult, st, false, err)) {
      logs::Error("[wload]json unmarshal error:%s", err);
      return Error("parse json error");
    }
    logs::Info("[wload]state.Result:%d", st.Result);
    if (st.Result == 1) {
      path = st.FilePath;
      return {};
    }
    // Result 0 only adds a log line and then fails with the next test; 2 is the one value that
    // reaches the pause and another round.
    if (st.Result == 0) logs::Error("[wload]business export file error");
    if (st.Result != 2) return Error(kExportFailed);
    common::rt::WillBlock();
    std::this_thread::sleep_for(common::rt::Seconds(static_cast<double>(timing.pauseSeconds)));
  }
}

// Runs from the destructor of Finish, when the outcome of the download is already settled, so the
// result of the call is dropped.
void notifyBusinessDownloadFinish(Transaction* t, const wloadRequestData& r, int64_t index) {
  logs::Info("[wload]notifyBusniessDownloadFinish begins");
  const std::string body = IndexBody(index);
  logs::Info("[wload]businessReqParam.RequestParam:%s", body);
  std::unique_ptr<common::rpc::RpcCallResult> res;
  (void)callServer(t, r, 19, body, res);
}

Error downloadFileJsonRpc(Transaction* t, wloadRequestData& r) {
  logs::Info("[wload]downloadFileJsonRpc begins");
  if (auto err = checkBeforeDownload(r)) return err;
  // One index is drawn per download and sent with the start, each poll and the finish notice,
  // which lets the server connect them.
  const int64_t index = getRandomNum();
  startExportResp resp;
  int64_t bitmap = 0;
  if (auto err = notifyBusinessStartExport(t, r, index, resp, bitmap)) return err;
  logs::Info("[wload]result:%d, intervalTime:%d, expireTime:%d", resp.Result, resp.IntervalTime, resp.ExpireTime);
  std::string path;
  if (resp.Result == 0) {
    if (resp.ErrCode == 3) {
      logs::Error("[wload]key pair is unexportable");
      return Error(kKeyPairUnexportable);
    }
    logs::Error("[wload]notify export start error");
    return Error(kExportFailed);
  } else if (resp.Result == 1) {
    path = resp.FilePath;
  } else if (resp.Result == 2) {
    // Whatever ended the polling, the client receives kExportFailed; a timeout or an unreadable
    // answer shows only in the log.
    if (checkExportState(t, r, index, resp.IntervalTime, resp.ExpireTime, path)) return Error(kExportFailed);
  } else {
    logs::Error("[wload]invalid result code");
    return Error(kExportFailed);
  }
  // Declared only once the server has reported a file, so failed exports send no finish notice,
  // while a file refused by the checks below still does. The destructor runs after serveOpened has
  // returned, so the server is not told earlier that the download is over.
  struct Finish {
    Transaction* t;
    const wloadRequestData& r;
    int64_t index;
    ~Finish() { notifyBusinessDownloadFinish(t, r, index); }
  } finish{t, r, index};
  if (auto err = checkAfterGenerateFile(path, bitmap)) return err;
  // The server's path is its own word: served as named, regular files only.
  return serveOpened(t, ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY), path, r.fileName);
}

}  // namespace

Error download(Transaction* t, wloadRequestData& r) {
  auto& token = state().downloadToken;
  // Read for each request, so a changed limit applies from the next one. Take raises a value below
  // 1 to 1.
  const int64_t capacity = CurrentDownloadMaxNum();
  // A download gives its token back a moment after its last bytes have gone out, and its client may ask
  // for the next one at once: a request that finds every token taken waits briefly for the answers that
  // are ending, and is refused when none of them gave one back.
  if (!ziv::core::http::TakeAfterAnswerEnds([&] { return token.Take(capacity); }, common::rt::Seconds(2))) {
    logs::Error("[wload]acquire download token failed");
    return Error(kNoDownloadToken);
  }
  logs::Info("[wload]download token acquired");
  // Held until the file has gone out to the client (or cannot any more), also after this returns.
  struct Give {
    Transaction* t;
    TokenQueue& q;
    ~Give() {
      // The capture refers to the queue itself and not to the member of Give, which is gone by the
      // time a deferred callback runs. The queue belongs to state(), which is never deleted.
      t->Output.AfterAnswer([&q = q] {
        logs::Info("[wload]download token released");
        q.Give();
      });
    }
  } give{t, token};
  // List 7 names the types served from fixed directories. The remaining types go to the business
  // servers, where one without a server is refused.
  return InList(7, r.businessType) ? downloadFileNetconf(t, r) : downloadFileJsonRpc(t, r);
}

Error asyncDownloadFile(Transaction* t, wloadRequestData& r, std::string& answer) {
  logs::Info("[wload]asyncDownloadFile begins");
  // A handler registered in the worker takes precedence, and its result is final: no RPC follows
  // even when it fails.
  if (AsyncHandler h = FindAsyncHandler(r.businessType)) return h(*t, r.wloadType, r.method, answer);
  const int64_t cb = r.wloadType == "asynchronousExport" ? 21 : r.wloadType == "get_asynchronous_export_state" ? 22 : 0;
  common::rpc::RpcCallParam p = CallOf(r, cb, "");
  // "start" sends 0, "stop" sends 1 and any other method sends 22.
  p.AsynExportSwitch = r.method == "start" ? 0 : r.method == "stop" ? 1 : 22;
  common::rpc::AnalysisProcessInfo info;
  if (!getWLoadServer(r.businessType, t, info)) {
    logs::Error("[wload]no server found for key=%s", r.businessType);
    // The caller sees success with an empty answer here, unlike downloadFileJsonRpc, which returns
    // an error when there is no server.
    answer.clear();
    return {};
  }
  auto res = common::rpc::RpcCallWload(std::move(p), info);
  // A missing result is read as -1 and takes the error branch, giving a text that ends in ":-1".
  // Only 21 and 23 produce an answer.
  const int32_t st = res ? res->State : -1;
  if (st == 21) {
    answer = "[succeed]";
  } else if (st == 23) {
    answer = "[continue]";
  } else {
    logs::Info("[wload]The business return error, and return msg is %d", st);
    return Error("downLoad file failed, and error message is:" + std::to_string(st));
  }
  return {};
}

// Rebuilds the request record from the form, since no other step has filled one, and sends "stop"
// with index 0 through the same callback 17 as a start. The language has to be parsed before it is
// validated. Once the checks have passed the function reports success, whether or not a server was
// reached.
Error cancelExport(Transaction& t) {
  wloadRequestData r;
  r.ctx = &t;
  r.wloadType = "asynchronousExport";
  r.vsysName = t.GetForm("vsys");
  r.businessType = t.GetForm("type");
  r.fileName = t.GetForm("file");
  r.fileQuery = parseRawQuery(t);
  // Only who may run the export may stop it.
  if (!checkRolePermission(t, r)) {
    logs::Error("[wload]cancel export refused, type=%s", r.businessType);
    return Error(kNoRight);
  }
  if (auto err = parseLanguage(t, r.language, "[wload]")) return err;
  if (auto err = wloadValidateVsys(r.vsysName, r.businessType, t)) return err;
  if (auto err = wloadValidateLanguage(r.language, common::tolvutils::GetLangFromCtx(&t))) return err;
  std::string body = StartExportBody(r, 0, "stop", false, "");
  logs::Info("[wload]businessReqParam.RequestParam:%s", body);
  std::unique_ptr<common::rpc::RpcCallResult> res;
  (void)callServer(&t, r, 17, std::move(body), res);
  return {};
}

void WloadController::DirectDownload(Transaction& t) {
  const auto& s = t.GetSession();
  logs::Info("[download]begin to download, session=%s", utils::Anonymize(s ? s->SessionID() : std::string()));
  const std::string reqPath = t.GetForm("file");
  const std::string fileType = t.GetForm("type");
  std::string path;
  // Stays the logged name when the request fails before a completed path has been authorised.
  std::string fileName = ".";
  Error err;
  auto d = FindDirectDownloader(fileType);
  if (!d) {
    logs::Error("[download]invalid download type");
    err = Error("the file type does not support");
  } else if (d->CompletePath(t, reqPath, path)) {
    logs::Error("[download]invalid download path");
    err = Error("downLoad file failed");
  } else if (d->Authentication(t, path)) {
    logs::Error("[download]authentication failed");
    err = Error("downLoad file failed");
  } else {
    fileName = LastElement(path);
    err = d->Download(t, path);
  }
  if (!err) {
    printOmsysLog("DOWNLOADSUCC", &t, fileName);
    return;
  }
  printOmsysLog("DOWNLOADFAIL", &t, fileName);
  (void)t.WriteString(utils::PathAnonymizeEx(err.Text(), utils::PathAnonymizeMap()));
}

}  // namespace service::wload
