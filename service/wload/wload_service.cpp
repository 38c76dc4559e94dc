// The transfer service: start-up, the request record and its checks, the dispatch, the upload
// status query and the clean-up at session end.
#include "service/wload/wload_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "common/fex/fex.h"
#include "common/omsyslog/omsyslog.h"
#include "common/rpc/fetch.h"
#include "common/rpc/rights.h"
#include "common/rpc/server.h"
#include "common/rt/go.h"
#include "common/rt/text.h"
#include "common/tolvutils/convert.h"
#include "common/tolvutils/ctx_values.h"
#include "common/vsys/vsys.h"
#include "service/auth/authcallback/authcallback.h"
#include "service/wload/download.h"
#include "service/wload/wload.h"
#include "v8_fileop.h"
#include "ziv/conn_record.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/http/http.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/anomaly.h"
#include "ziv/core/utils/files.h"

namespace service::wload {

namespace logs = ziv::core::logs;
namespace utils = ziv::core::utils;
using common::tolvutils::GetValFromCtx;

// Created on first use and never destroyed, so code still running at process exit can read it.
// Until Start sets g_conf, the capacity functions at the end read this record.
WLOADServiceConfig& ProcessWLOADServiceConfig() {
  static auto* r = new WLOADServiceConfig;
  return *r;
}

namespace {

// Null until Start has registered its routes and emptied the directories. It is not an owning
// pointer, so the record given to Start must outlive all transfers.
WLOADServiceConfig* g_conf = nullptr;  // the started service's record

// ---- directories ----

// Removes a directory entry without following a symbolic link; directories with their contents.
// Runs f(directory descriptor, entry name) for every entry of the open directory fd (taken over and
// closed), after listing them all.
template <class F>
void EachEntry(int fd, F f) {
  // A negative fd skips fdopendir, so the result of a failed OpenDir can be passed in directly and
  // nothing is visited. Once fdopendir succeeds, closedir closes the descriptor; when it fails, fd
  // is still ours and must be closed here.
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    if (fd >= 0) ::close(fd);
    return;
  }
  // The names are collected first because f may delete entries, and readdir gives no firm promise
  // about a directory that changes while it is being read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  // The descriptor passed to f belongs to d and stays valid until closedir, so f may work relative
  // to it but must not close it.
  for (const auto& n : names) f(::dirfd(d), n);
  ::closedir(d);
}

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_DIRECTORY
// when it is no directory. The result is then -1, which EachEntry accepts.
int OpenDir(int at, const char* path) { return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// Removes a directory entry without following a symbolic link; directories with their contents.
void RemoveTree(int dirfd, const std::string& name) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW reports on the link itself, so a link to a directory counts as a
  // non-directory and is unlinked below while its target stays untouched.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dirfd, name.c_str(), 0);
    return;
  }
  // The contents go first, since AT_REMOVEDIR succeeds only on an empty directory. Each level
  // works relative to its parent's descriptor. If the entry has become a link since the check
  // above, OpenDir fails and nothing behind the link is visited.
  EachEntry(OpenDir(dirfd, name.c_str()), RemoveTree);
  ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

// Only names containing ".uploadtemp" go, wherever it stands in the name: "a.uploadtemp7" is
// removed, "a.bin" stays. Subdirectories are neither removed nor entered.
void clearUpload() {
  EachEntry(OpenDir(AT_FDCWD, kUploadDir), [](int d, const std::string& n) {
    struct stat st;
    if (n.find(".uploadtemp") == std::string::npos) return;
    // A failed fstatat does not skip the entry. It goes on to unlinkat, whose own failure is then
    // logged.
    if (::fstatat(d, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return;
    if (::unlinkat(d, n.c_str(), 0) != 0) {
      logs::Error("[wload]removeUploadTempFiles, error:%s",
                  utils::PathAnonymize(std::string(kUploadDir) + "/" + n + ": " + std::strerror(errno)));
    }
  });
}

// Everything below the download directory goes, whatever its name, but the directory itself stays.
// SessionEnded later removes single session directories from the same place.
void clearDownload() { EachEntry(OpenDir(AT_FDCWD, kDownloadDir), RemoveTree); }

// ---- parsing ----

// The multipart stream of an upload and its file part; lives for the request.
struct UploadBody {
  // The request record keeps a bare pointer to part, so this object must live until the upload has
  // returned.
  std::unique_ptr<ziv::core::http::MultipartReader> reader;
  ziv::core::http::Part part;
  // Set once getPart has found the file part. Without it there is no part whose rest could be
  // read.
  bool taken = false;
  // Cleared by handleUploadRequest when the body was refused for its size, so that the remaining
  // bytes are not read on here.
  bool drain = true;
};

// Walks the parts in order and stops at the first that has both a form name and a file name; parts
// before it are skipped. The content is not read here, so upload can stream it from ub.part.
Error getPart(Transaction& t, UploadBody& ub) {
  auto& r = *t.Input.HttpRequest;
  std::string boundary = ziv::core::http::MultipartBoundary(r.Header.Value("Content-Type"));
  // An empty boundary stands for a Content-Type from which no multipart boundary could be taken.
  // Without a boundary or a body there is nothing to split into parts.
  if (boundary.empty() || !r.Body) {
    logs::Error("[wload]get MultipartReader error:%s", "request Content-Type isn't multipart/form-data");
    return Error("get part from multipart failed");
  }
  ub.reader = std::make_unique<ziv::core::http::MultipartReader>(r.Body, boundary);
  for (;;) {
    Error err;
    // NextPart returns false both at the end and on a failure. An empty err means the end, so a
    // body without a file part is logged as EOF; the caller gets the same error either way.
    if (!ub.reader->NextPart(ub.part, err)) {
      logs::Error("[wload]get NextPart error:%s", err ? err.Text() : std::string("EOF"));
      return Error("get part from multipart failed");
    }
    logs::Debug("[wload]formName:%s, fileName:%s", ub.part.FormName, utils::PathAnonymize(ub.part.FileName));
    if (!ub.part.FormName.empty() && !ub.part.FileName.empty()) {
      ub.taken = true;
      return {};
    }
  }
}

}  // namespace

Error parseLanguage(Transaction& t, uint32_t& out, const char* logPrefix) {
  const std::string lang = t.GetForm("language");
  int64_t n = 0;
  // The range is checked on the 64-bit value before narrowing: 4294967295 passes, while 4294967296
  // is refused rather than becoming 0. A leading sign is refused separately, so "+1" does not
  // count as 1. On failure, out keeps its old value.
  if (!common::rt::ParseInt(lang, n) || n < 0 || n > UINT32_MAX || lang.empty() || lang[0] == '+' || lang[0] == '-') {
    logs::Error("%sThe request field '_lang' is not a number!, and _lang is:%s, and error message is :%s", logPrefix,
                lang, "invalid syntax");
    return Error("the value of the request parameter field Lang is not supported");
  }
  out = static_cast<uint32_t>(n);
  return {};
}

std::string parseRawQuery(Transaction& t) {
  // The query is decoded as one string, so an escaped "%26" becomes a plain "&" in the result. The
  // length check in wloadValidateReqParam counts these decoded bytes.
  const std::string& raw = t.Input.HttpRequest->RawQuery;
  std::string out;
  if (!ziv::core::http::QueryUnescape(raw, out)) return raw;
  return out;
}

namespace {

std::string getOpTypeFromUrlPath(const std::string& path) {
  // The first segment after the leading slash; the whole path without one.
  if (path.empty() || path.find('/') == std::string::npos) return path;
  // The search starts at the first slash wherever it stands: "/uploadFile" gives "uploadFile",
  // "/exportSecurity/x" gives "exportSecurity", and "a/b/c" gives "b".
  size_t start = path.find('/') + 1;
  size_t end = path.find('/', start);
  return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Fills r from the form, the URL and, for an upload, the multipart body. An error here makes Wload
// answer 400 without storing an upload result, because timeFlag, part of the result's key, may not
// have been read yet.
Error wloadParseReqParam(Transaction& t, wloadRequestData& r, UploadBody& ub) {
  logs::Debug("wloadParseReqParam begins");
  if (auto err = parseLanguage(t, r.language, "")) return err;
  r.ctx = &t;
  r.vsysName = t.GetForm("vsys");
  r.method = t.GetForm("method");
  r.businessType = t.GetForm("type");
  r.isOverlayFile = t.GetForm("overlayFile");
  r.fileName = t.GetForm("file");
  r.typeState = t.GetForm("typeState");
  r.fileQuery = parseRawQuery(t);
  r.urlPath = t.Input.URL();
  r.wloadType = getOpTypeFromUrlPath(r.urlPath);
  // Without a "file" value the name comes from the URL: "/x/a.zip" gives "a.zip". A URL ending in
  // "/" gives an empty name, which wloadValidateReqParam refuses. Without any slash, npos + 1 is 0
  // and the whole path is taken.
  if (r.fileName.empty() && InList(1, r.wloadType)) r.fileName = r.urlPath.substr(r.urlPath.rfind('/') + 1);
  const auto& s = t.GetSession();
  if (!s) {
    logs::Error("[wload]session is nil");
    return Error(kNoSession);
  }
  // This is a length computed from the session id, not an identity: two sessions whose ids decode
  // to the same number of bytes get the same value.
  r.sessionIndex = SessionIndexOf(s->SessionID());
  if (InList(0, r.wloadType)) {
    if (auto err = getPart(t, ub)) return err;
    r.part = &ub.part;
    // The name sent with the file part replaces whatever the form's "file" said.
    r.fileName = ub.part.FileName;
    r.timeFlag = t.GetForm("timeFlag");
  }
  // The password is copied only for the two certificate types, so the record of any other request
  // holds none.
  if (r.businessType == "uploadCert" || r.businessType == "downloadCert") {
    r.pkiPwd = t.GetForm("pkiPwd");
    r.pkiFormat = t.GetForm("pkiFormat");
    r.certType = t.GetForm("certType");
  } else if (r.businessType == "thrt_packet") {
    r.packetId = t.GetForm("packetId");
  } else if (r.businessType == "uploadVPNClient") {
    // For this type the client type takes the place of the typeState read above.
    r.typeState = t.GetForm("clientType");
  }
  // Done after every source of the name, so form, URL and multipart names all lose their
  // directories: "a/b.cer" becomes "b.cer".
  r.fileName = LastElement(r.fileName);
  // The password is left out of this line on purpose and the query goes through MaskQuerySecrets.
  // Keep both when adding fields.
  logs::Debug(
      "[wload]vsysName:%s, method:%s, businessType:%s, fileName:%s, typeState:%s, fileQuery:%s, urlPath:%s, "
      "pkiFormat:%s, certType:%s, packetId:%s",
      r.vsysName, r.method, r.businessType, utils::PathAnonymize(r.fileName), r.typeState, common::tolvutils::MaskQuerySecrets(r.fileQuery),
      r.urlPath, r.pkiFormat, r.certType, r.packetId);
  return {};
}

// ---- validation ----

Error Fail(const char* text, const char* logText) {
  // The log text is passed as an argument, not as the format, so a percent sign in it is harmless.
  // The other text goes to the caller and ends up in the answer to the client.
  logs::Error("%s", logText);
  return Error(text);
}

}  // namespace

// Rules in order: types of lists 6 and 7 need a session in "public", whatever the request names; a
// "public" session may otherwise name any system; every other session must name its own. A session
// in "v1" asking for "v2" is refused even when "v2" exists.
Error wloadValidateVsys(const std::string& reqVsys, const std::string& type, Transaction& t) {
  if (!t.GetSession()) return Fail(kNoSession, "[wload]session is nil");
  std::string sessionVsys;
  // GetValFromCtx returns something true on failure, so the branch is the error case.
  if (GetValFromCtx(&t, "vsysName", &sessionVsys)) {
    return Fail("the vsys field in the session does not exist", "[wload]get vsysName from session failed");
  }
  logs::Debug("[wload]reqVsysName:%s, sessionVsysName:%s", reqVsys, sessionVsys);
  if (InList(6, type) || InList(7, type)) {
    if (sessionVsys != "public") return Fail("this operation is only available in public", "[wload]session vsys is not public");
    return {};
  }
  // The requested name is not looked at here, so for a "public" session it may be empty or unknown
  // when it reaches the later steps.
  if (sessionVsys == "public") return {};
  if (reqVsys.empty()) {
    return Fail("the vsys field in the request param is empty", "[wload]The vsys field in the request param is empty!");
  }
  // Existence is tested before equality, so an unknown name and another session's system get
  // different messages.
  if (!common::vsys::IsExistentByName(reqVsys)) {
    return Fail("the vsys field in the request param does not exist",
                "[wload]The vsys field in the request param is not exist!");
  }
  if (reqVsys != sessionVsys) {
    return Fail("the vsys field in the request param is illegal", "[wload]The vsys field in the request param is illegal!");
  }
  return {};
}

Error wloadValidateLanguage(uint32_t reqLang, const std::string& sessionLang) {
  logs::Debug("[wload]requestLang:%d, sessionLang:%s", reqLang, sessionLang);
  // A number without a row in the table is "not supported"; one with a row that differs from the
  // session's language is "illegal". The request can therefore confirm the session's language but
  // not change it.
  auto lang = TransferLang(reqLang);
  if (!lang) {
    return Fail("the value of the request parameter field Lang is not supported",
                "[wload]The value of the request parameter field Lang is not supported!");
  }
  if (*lang != sessionLang) {
    return Fail("the value of the request parameter field Lang is illegal",
                "[wload]The value of the request parameter field Lang is illegal!");
  }
  return {};
}

namespace {

bool isAsyncHandler(const std::string& type) { return static_cast<bool>(FindAsyncHandler(type)); }

// The checks run in a fixed order and the first failure decides the text. For an upload, Wload
// also stores that text as the result, so a status query can report it.
Error wloadValidateReqParam(Transaction& t, const wloadRequestData& r) {
  if (auto err = wloadValidateVsys(r.vsysName, r.businessType, t)) return err;
  if (r.fileQuery.empty()) return Fail("url path is empty", "[wload]The params of url path is empty!");
  // Exactly 1024 bytes still pass.
  if (r.fileQuery.size() > 1024) return Fail("url path is too long", "[wload]The params of url path is too long!");
  if (r.urlPath.find("../") != std::string::npos) {
    return Fail("url path contains unsupported characters(../)", "[wload]The url path contains unsupported characters(../)!");
  }
  if (r.urlPath.find('/') == std::string::npos) return Fail("url path is illegal", "[wload]The url path is illegal!");
  // Only the presence of overlayFile is checked; its value is left to the upload.
  if (InList(0, r.wloadType) && r.isOverlayFile.empty()) {
    return Fail("the overlayFile field in the request param is empty",
                "[wload]The overlayFile field in the request param is empty!");
  }
  if (InList(1, r.wloadType) && r.fileName.empty()) {
    return Fail("the fileName field in the request param is empty",
                "[wload]The fileName field in the request param is empty!");
  }
  if (r.wloadType == "asynchronousExport") {
    if (r.method.empty()) {
      return Fail("the method field in the request param is empty", "[wload]The method field in the request param is empty!");
    }
    if (!InList(3, r.method)) {
      return Fail("the method field in the request param is illegal",
                  "[wload]The method field in the request param is illegal!");
    }
  }
  if (r.businessType.empty()) {
    utils::AnomalyStatics("WLOAD", 6);
    return Fail("the business type field in the request param is empty",
                "[wload]The business type field in the request param is empty!");
  }
  // One match is enough: an operation of list 2 admits any non-empty business type, otherwise the
  // type must be in list 6 or 7, have an asynchronous handler or have an RPC mapping. A new type
  // must be known to one of these or it ends here.
  if (!(InList(2, r.wloadType) || InList(6, r.businessType) || InList(7, r.businessType) ||
        isAsyncHandler(r.businessType) || common::rpc::HasMappingStr(r.businessType))) {
    return Fail("the business type is not supported", "[wload]The business type is not supported!");
  }
  return wloadValidateLanguage(r.language, common::tolvutils::GetLangFromCtx(&t));
}

// ---- rights ----

bool checkNFRight(uint32_t level, uint32_t group, const std::string& type) {
  const bool upload = InList(6, type), download = InList(7, type);
  // Only "uploadPatchFile" is judged by the "patch" task; all other types, downloads included, by
  // "upgrade".
  const std::string task = type == "uploadPatchFile" ? "patch" : "upgrade";
  const bool hasRow = upload || download;  // every type of lists 6 and 7 has a row
  if (common::tolvutils::CheckPermissionByTask()) {
    // A known level is turned into a group number by 4 - level, so level 3 is group 1 and level 0
    // is group 4. Without a level the session's group is used as it is.
    const uint32_t ug = level == common::rpc::kNoUserLevel ? group : 4 - level;
    if (!hasRow) return false;
    const uint8_t right = common::rpc::GetRpcRightByUgId(task, ug);
    // An upload needs the write bit and a download the read bit; neither stands in for the other.
    return upload ? (right & common::rpc::kRightWrite) != 0 : (right & common::rpc::kRightRead) != 0;
  }
  // 4 - group wraps for groups above 4: such a level, like any above 3, carries no right.
  const uint32_t effective = level == common::rpc::kNoUserLevel ? 4u - group : level;
  // Without task-based rights only level 3 passes. A user without a level passes with group 1,
  // since 4 - 1 = 3; group 2 gives 2 and is refused.
  return hasRow && effective == 3;
}

}  // namespace

bool checkRolePermission(Transaction& t, const wloadRequestData& r) {
  const std::string key = r.wloadType + "&" + r.businessType;
  // These two pairs of operation and type pass before any right is looked up. Both halves must
  // match, so "diagnose" under another operation takes the normal path.
  if (key == "asynchronousExport&diagnose" || key == "get_asynchronous_export_state&diagnose") return true;
  if (InList(4, r.businessType) || InList(5, r.businessType)) return common::rpc::HasRpcPermission(&t, r.businessType);
  uint32_t level = 0, group = 0;
  // A level or group that cannot be read refuses the request. This differs from a level that reads
  // as kNoUserLevel, which checkNFRight handles through the group.
  if (GetValFromCtx(&t, "userLevel", &level)) {
    logs::Error("[wload][permission]failure to get userLevel");
    return false;
  }
  if (GetValFromCtx(&t, "userGroupId", &group)) {
    logs::Error("[permission]failure to get wload userGroupId");
    return false;
  }
  // Types outside lists 4 to 7 also arrive here, and checkNFRight refuses them because they have
  // no row.
  return checkNFRight(level, group, r.businessType);
}

namespace {

// ---- dispatch ----

void handleUploadRequest(Transaction& t, wloadRequestData& r, UploadBody& ub) {
  Error err = upload(&t, r);
  std::string result = kSuccess;
  if (err) {
    result = err.Text();
    printOmsysLog("IMPORTFAIL", &t, r.fileName);
  } else {
    printOmsysLog("IMPORTSUCC", &t, r.fileName);
  }
  // A body refused for its size is not read on here: the answer goes first, and the connection reads
  // on (up to its own limit) only to take the next request.
  if (result == kTooBig || result == kNoSpace) ub.drain = false;
  logs::Debug("[wload]upload result:%s", result);
  // Stored before the answer is written, so a client that has its answer already finds the result
  // in a status query.
  updateUploadStatus(&t, r, result);
  packResponseMsg(result, &t);
}

void handleDownloadRequest(Transaction& t, wloadRequestData& r) {
  Error err = download(&t, r);
  // On success nothing is written here; the answer is left entirely to download.
  if (!err) {
    printOmsysLog("DOWNLOADSUCC", &t, r.fileName);
    return;
  }
  logs::Error("[wload]failure to download, result=%s", err.Text());
  printOmsysLog("DOWNLOADFAIL", &t, r.fileName);
  // The error's text selects the status: no free token gives 503, an unexportable key pair 501,
  // and anything else 404 with the text as body. Changing those constants where they are returned
  // would change the status.
  if (err.Text() == kNoDownloadToken) {
    t.WriteHeader(503);
    (void)t.WriteString("503");
  } else if (err.Text() == kKeyPairUnexportable) {
    t.WriteHeader(501);
    (void)t.WriteString("501");
  } else {
    t.WriteHeader(404);
    (void)t.WriteString(err.Text());
  }
}

void handleAsyncDownloadRequest(Transaction& t, wloadRequestData& r) {
  std::string answer;
  // Error and success share the same answer path with status 200, so the client must tell them
  // apart by the text.
  if (auto err = asyncDownloadFile(&t, r, answer)) answer = err.Text();
  logs::Debug("[wload]async download result:%s", answer);
  packResponseMsg(answer, &t);
}

}  // namespace

// ---- package operations ----

Error GetSessionId(Transaction* t, std::string& id) {
  if (!t || !t->GetSession()) {
    logs::Error("[wload]session is nil");
    return Error(kNoSession);
  }
  id = t->GetSession()->SessionID();
  return {};
}

void updateUploadStatus(Transaction* t, const wloadRequestData& r, const std::string& result) {
  // This check lets Wload call the function on its failure paths without asking first whether the
  // request is an upload.
  if (!InList(0, r.wloadType)) return;
  std::string id;
  // Without a session there is no key to store under, so the result is dropped.
  if (GetSessionId(t, id)) return;
  state().uploadStatus.Store(id, r.timeFlag, result);
}

void packResponseMsg(const std::string& text, Transaction* t) {
  // The headers are set before WriteHeader because they go out with the status line. The status is
  // 200 even when text reports a failure. The max-age of 31536000 seconds is 365 days.
  auto& o = t->Output;
  o.SetHeader("X-Content-Type-Options", "nosniff");
  o.SetHeader("X-Frame-Options", "SAMEORIGIN");
  o.SetHeader("X-XSS-Protection", "1;mode=block");
  o.SetHeader("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
  o.SetHeader("X-Download-Options", "noopen");
  t->WriteHeader(200);
  (void)t->WriteString(text);
}

void printOmsysLog(const char* mnemonic, Transaction* t, const std::string& fileName) {
  const auto& s = t->GetSession();
  if (!s) {
    logs::Error("[wload]session is nil");
    return;
  }
  std::string user, vsys;
  // A missing user or system name is logged but does not stop the record; it is printed with that
  // field empty.
  if (GetValFromCtx(t, "userName", &user)) logs::Error("[wload]get userName from session failed");
  if (GetValFromCtx(t, "vsysName", &vsys)) logs::Error("[wload]get vsysName from session failed");
  std::string ip, port, vpn;
  ziv::GetClientIp(*t->Input.HttpRequest, ip, port, vpn);
  logs::Debug("[wload]userName:%s, vsysName:%s, remoteIP:%s, remotePort:%s", user, vsys, ip, port);
  common::omsyslog::Print(mnemonic, "%s %s %s %s", ip, user, vsys, fileName, common::omsyslog::SetOptionBySession(s));
}

int64_t getRandomNum() {
  // The generator is shared by all threads and changes state on each draw, hence the lock. Results
  // lie between 0 and 999999 and can repeat, so callers must not take them as unique.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lk(mu);
  return static_cast<int64_t>(gen() % 1000000);
}

int sendV8FileOpMsg(int64_t index, const std::string& op, const std::string& type, const std::string& name) {
  int res = send_v8_file_op_msg(static_cast<int32_t>(index), op.c_str(), type.c_str(), name.c_str());
  logs::Debug("[wload]sendV8FileOpMsg res:%d", res);
  return res;
}

void removeFile(const std::string& path) {
  if (path.empty()) return;
  ::unlink(path.c_str());  // unlink never follows the final symbolic link
}

// ---- controller ----

WloadController::WloadController() {
  // These names are the ones the route strings in Start refer to, as in "get:Wload". The lambdas
  // keep this, so the controller must live as long as its routes.
  AddAction("Wload", [this](Transaction& t) { Wload(t); });
  AddAction("GetErrorCode", [this](Transaction& t) { GetErrorCode(t); });
  AddAction("CancelExport", [this](Transaction& t) { CancelExport(t); });
  AddAction("DirectDownload", [this](Transaction& t) { DirectDownload(t); });
}

void WloadController::Wload(Transaction& t) {
  common::rt::WillBlock();
  logs::Debug("[wload]Wload begins");
  wloadRequestData r;
  UploadBody ub;
  // Declared after ub and so destroyed before it, while the part can still be read. It runs on
  // every return path, after the answer has been written, and discards what is left of the file
  // part.
  struct Release {
    UploadBody& ub;
    ~Release() {
      if (!ub.taken || !ub.drain) return;
      char sink[65536];
      std::string err;
      // Stops at the end of the part or on a read failure; the error is not needed because the
      // answer is already written.
      while (ub.part.Read(sink, sizeof sink, err) > 0) {
      }
    }
  } release{ub};
  if (auto err = wloadParseReqParam(t, r, ub)) {
    t.WriteHeader(400);
    (void)t.WriteString(err.Text());
    return;
  }
  // From here on the record is filled, so a refused upload is also stored under its timeFlag and a
  // client that polls sees the reason.
  if (auto err = wloadValidateReqParam(t, r)) {
    updateUploadStatus(&t, r, err.Text());
    t.WriteHeader(400);
    (void)t.WriteString(err.Text());
    return;
  }
  if (!checkRolePermission(t, r)) {
    updateUploadStatus(&t, r, kNoRight);
    t.WriteHeader(400);
    (void)t.WriteString(kNoRight);
    return;
  }
  if (InList(0, r.wloadType)) {
    handleUploadRequest(t, r, ub);
  } else if (InList(1, r.wloadType)) {
    handleDownloadRequest(t, r);
  } else if (InList(2, r.wloadType)) {
    handleAsyncDownloadRequest(t, r);
  } else {
    // Reached by an operation that passed validation and the rights check but is in none of lists
    // 0, 1 and 2.
    t.WriteHeader(400);
    (void)t.WriteString("the value of the wload type is not supported");
  }
}

void WloadController::GetErrorCode(Transaction& t) {
  // Stays the answer when there is no session.
  std::string answer = "517";
  std::string id;
  if (!GetSessionId(&t, id)) {
    const std::string flag = t.GetForm("timeFlag");
    auto result = state().uploadStatus.Find(id, flag);
    // A missing entry counts as still running, since a result is stored only when the upload ends
    // or is refused. An unknown timeFlag therefore also reads as "[continue]".
    if (!result || *result == "continue") {
      answer = "[continue]";
      std::optional<std::pair<std::string, int64_t>> progress;
      {
        // The entry is copied under the lock and the file examined after it is released, so a slow
        // file system does not hold up uploads that need the same lock.
        std::lock_guard<std::mutex> lk(state().progressMu);
        auto it = state().uploadProgress.find(id + "+" + flag);
        if (it != state().uploadProgress.end()) progress = it->second;
      }
      struct stat st;
      if (progress && ::stat(progress->first.c_str(), &st) == 0) {
        // The size is rounded down to whole MiB: 5767168 bytes (5.5 MiB) of 20 gives "[upload
        // progress]5/20". If the temporary file is gone, the answer stays "[continue]".
        answer = "[upload progress]" + std::to_string(st.st_size / 1048576) + "/" + std::to_string(progress->second);
      }
    } else {
      answer = UploadErrCode(*result);
    }
  }
  logs::Debug("[wload]GetErrorCode resultCode:%s", answer);
  t.WriteHeader(200);
  (void)t.WriteString(answer);
}

void WloadController::CancelExport(Transaction& t) {
  logs::Debug("[wload]CancelExport begins");
  (void)t.WriteString(cancelExport(t) ? "error" : kSuccess);
}

// ---- service ----

ziv::Error WebWloadService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) {
  if (!conf) return ziv::Error("[WebWloadService] config is nil");
  utils::FileTypeNameArrayInit();
  auto* c = dynamic_cast<WLOADServiceConfig*>(conf);
  if (!c) return ziv::Error("[WebWloadService] config format error ");
  auto controller = std::make_shared<WloadController>();
  // A configured download path that cannot be routed stops the start, before any directory is
  // emptied.
  for (const auto& p : c->DownloadPath) {
    if (app.Router(p, controller, {"get:Wload"})) return ziv::Error("[WebWloadService] add router error");
  }
  (void)app.Router("/uploadFile", controller, {"post:Wload"});
  (void)app.Router("/importCfg", controller, {"post:Wload"});
  (void)app.Router("/get_error_code", controller, {"get:GetErrorCode"});
  (void)app.Router("/cancelExport", controller, {"get:CancelExport"});
  (void)app.Router("/directDownload", controller, {"get:DirectDownload"});
  (void)app.Router("/exportSecurity/*", controller, {"post:Wload"});
  app_ = &app;
  service::auth::authcallback::AddLogoutCallBack(&SessionEnded, "service/wload.SessionEnded");
  clearUpload();
  clearDownload();
  logs::Debug("[wload]capset UploadMaxNum:%d, DownloadMaxNum:%d", WLOADServiceConfig::Load(c->UploadMaxNum),
              WLOADServiceConfig::Load(c->DownloadMaxNum));
  // From here on the capacity functions read this record. It stays set even if the pool below
  // fails.
  g_conf = c;
  if (auto err = common::fex::InitByDefault(common::fex::NetConf)) {
    // A pool that something else in the process has already set up can be used, so this error is
    // only noted; any other one stops the start.
    if (err.Is(common::fex::ErrPoolInitialized())) {
      logs::Info("[wload]netconf %s", err.Text());
    } else {
      logs::Error("[wload]failure to create netconf pool, err=%s", err.Text());
      return err;
    }
  }
  common::rpc::RpcClientInit();
  return {};
}

void WebWloadService::HandleSessionDestroyEvent(const ziv::SessionPtr& s) { SessionEnded(s); }

// At a session's announced end, and at its logout: a session forced out by the AAA service ends silently,
// with its logout only. Going twice is harmless.
void SessionEnded(const ziv::SessionPtr& s) {
  if (!s) return;
  const std::string id = s->SessionID();
  // The id is used as a directory name below the download directory. An empty id, "." or "..", or
  // one with a slash could name something other than that session's own directory, so the removal
  // is skipped.
  if (!id.empty() && id.find('/') == std::string::npos && id != "." && id != "..") {
    if (int d = OpenDir(AT_FDCWD, kDownloadDir); d >= 0) {
      RemoveTree(d, id);
      ::close(d);
    }
  }
  // TakeAll empties the list while fetching it, so a second call for the same session finds no
  // files.
  const std::vector<std::string> files = state().sessionUploadFiles.TakeAll(id);
  for (const auto& f : files) {
    struct stat st;
    // A file already gone is skipped quietly, so the error below is kept for files that exist but
    // cannot be removed.
    if (::lstat(f.c_str(), &st) != 0) continue;
    logs::Debug("[wload]begin to remove file=%s", utils::PathAnonymize(f));
    if (::unlink(f.c_str()) != 0) logs::Error("[wload]fail to remove, err=%s", std::strerror(errno));
  }
  state().uploadStatus.Forget(id);
}

// The capacities and cache sizes in force for transfers that begin now.
int64_t CurrentDownloadMaxNum() {
  // Zero or a negative setting still allows one download at a time: 0 becomes 1, while 5 stays 5.
  // The value is loaded on each call.
  return std::max<int64_t>(1, WLOADServiceConfig::Load((g_conf ? *g_conf : ProcessWLOADServiceConfig()).DownloadMaxNum));
}
// There is no lower bound here, unlike for downloads: with 0, a TokenQueue refuses every Take.
int64_t CurrentUploadMaxNum() { return WLOADServiceConfig::Load((g_conf ? *g_conf : ProcessWLOADServiceConfig()).UploadMaxNum); }
int64_t CurrentCacheBytes(bool upload) {
  const auto& c = g_conf ? *g_conf : ProcessWLOADServiceConfig();
  return WLOADServiceConfig::Load(upload ? c.UploadFileCacheSize : c.DownloadFileCacheSize);
}

}  // namespace service::wload
