#pragma once
// Inside the transfer service: the request record, the fixed tables, the run-time bookkeeping
// (tokens, upload results, progress, temporary files, claimed targets, announced disk space) and the
// upload pipeline.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/rpc/fetch.h"
#include "common/rt/duration.h"
#include "common/rt/error.h"
#include "ziv/core/http/form.h"

namespace ziv::core::context {
class Transaction;
}

namespace service::wload {

using common::rt::Error;
using ziv::core::context::Transaction;

inline constexpr const char* kUploadDir = "/opt/zuvv8/home/tolv/upload";
inline constexpr const char* kDownloadDir = "/opt/zuvv8/home/tolv/download";
inline constexpr int64_t kDefaultSizeLimit = 419430400;
inline constexpr int64_t kAllSuffixes = 0xFFFFFFFF;
inline constexpr int64_t kChunk = 1048576;
inline constexpr int64_t kMaxCacheBytes = 16 << 20;
inline constexpr uint32_t kBusinessGroup = 2001;

// ---- result texts ----
inline constexpr const char* kSuccess = "success";
inline constexpr const char* kNoToken = "upload tasks exceeds limit, please try again later";
inline constexpr const char* kBadName = "the file name invalid, please check";
inline constexpr const char* kBadSuffix = "the file suffix of this file does not meet the requirements, please check";
inline constexpr const char* kNoPath = "the file path does not exist, please check";
inline constexpr const char* kNoSpace = "the device has insufficient disk space";
inline constexpr const char* kTooBig = "the file size exceeds the requirements";
inline constexpr const char* kNoTemp = "failed to generate file to be uploaded";
inline constexpr const char* kWriteFail = "failed to write file content to the target file";
inline constexpr const char* kReqClosed = "req was closed";
inline constexpr const char* kUploadError = "file upload error";
inline constexpr const char* kInvalidFile = "file is invalid";
inline constexpr const char* kSameName =
    "the device already has the same name file. Please change the name and try again";
inline constexpr const char* kCheckTimeout = "check state timeout";
inline constexpr const char* kNoSession = "session is nil";
inline constexpr const char* kNoRight = "rpc has no authentication";
inline constexpr const char* kNoDownloadToken = "download tasks exceeds limit, please try again later";
inline constexpr const char* kKeyPairUnexportable = "key pair is unexportable";
inline constexpr const char* kExportFailed = "downLoad file failed, business export failed";
inline constexpr const char* kBadDownloadName = "download file name is invalid";
inline constexpr const char* kNoDownloadFile = "the file does not exist or can not visit";

// The request record of one transfer request.
struct wloadRequestData {
  Transaction* ctx = nullptr;
  ziv::core::http::Part* part = nullptr;
  std::string businessType, fileName;
  int64_t sessionIndex = 0;
  std::string wloadType, vsysName, isOverlayFile, fileQuery, urlPath, method;
  uint32_t language = 0;
  std::string typeState, pkiPwd, pkiFormat, timeFlag, certType, packetId;
  ~wloadRequestData();  // zeroes pkiPwd
};

// ---- fixed tables ----
bool InList(int list, std::string_view s);
struct uploadConfigDef {
  bool validate = false;  // the code-signature check
  int64_t FileLimitSize = 838860800;
  int64_t FileLimitType = kAllSuffixes;
  std::string dirPrefix;
};
uploadConfigDef UploadRule(const std::string& type);
// The code of an upload result text for "/get_error_code".
std::string UploadErrCode(const std::string& result);
// transferLangMap; nullopt for a number without a row.
std::optional<std::string> TransferLang(uint32_t n);

// ---- name checks ----
// The name after its last "/" or "\\".
std::string CutName(std::string_view name);
// 1 to 256 bytes, not starting with ".", no C0 control character or DEL.
bool ValidFileName(std::string_view name);
// The extension (from the last "." of the last "/" element) is admitted by the bit map.
bool checkFileSuffix(std::string_view name, int64_t bitmap);
// The last slash-separated element (trailing slashes ignored; only slashes: "/"; "" stays "").
std::string LastElement(std::string_view s);

// ---- texts ----
// XML character data and attribute text: & < > " ' escaped, bytes that are not UTF-8 as U+FFFD.
std::string XmlEscape(std::string_view s);
// The code-signature request (without the XML declaration and end marker).
std::string CheckSoftwareXml(std::string_view name, int64_t messageId);
// The number of bytes that decoding the session id yields (24 for the session manager's ids).
int64_t SessionIndexOf(std::string_view sessionId);

// ---- tokens ----
// A bounded count: Take succeeds while fewer than the current capacity are taken.
class TokenQueue {
 public:
  bool Take(int64_t capacity);
  void Give();
  int64_t Taken() const { return taken_.load(); }

 private:
  std::atomic<int64_t> taken_{0};
};

// ---- upload results per session ----
class StatusMap {
 public:
  static constexpr size_t kPerSession = 64;
  void Store(const std::string& sessionId, const std::string& timeFlag, const std::string& result);
  std::optional<std::string> Find(const std::string& sessionId, const std::string& timeFlag) const;
  void Forget(const std::string& sessionId);
  size_t Count(const std::string& sessionId) const;
  size_t Sessions() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<std::pair<std::string, std::string>>> m_;
};

// ---- claimed targets ----
// One upload owns a target path from its checks until it returns. Another session's upload of the
// same path is refused; one of the same session takes over while the holder still writes its file.
class ClaimTable {
 public:
  enum class Outcome { kClaimed, kTakenOver, kRefused };
  Outcome Claim(const std::string& path, const std::string& sessionId, uint64_t id);
  // The holder has written its file (a later upload of its session is refused from now on).
  void Written(const std::string& path, uint64_t id);
  // Whether id still holds the path (a take-over ends the older holder's claim).
  bool Holds(const std::string& path, uint64_t id) const;
  void Release(const std::string& path, uint64_t id);
  size_t Size() const;

 private:
  struct Holder {
    std::string session;
    uint64_t id = 0;
    bool writing = true;
  };
  mutable std::mutex mu_;
  std::map<std::string, Holder> m_;
};

// ---- announced disk space ----
// Bytes that uploads in progress announced (Content-Length) and have not written yet, per file system.
class SpaceBook {
 public:
  // Reserves want bytes on dev when avail covers them besides what others announced.
  bool Reserve(uint64_t dev, int64_t avail, int64_t want);
  // count bytes of a reservation were written (or it ended: the rest is given back with Return).
  void Written(uint64_t dev, int64_t count);
  int64_t Announced(uint64_t dev) const;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, int64_t> m_;
};

// ---- temporary files per session ----
// Each session's list has a lock of its own; the map's lock is held only to find or change a list.
class SessionFiles {
 public:
  void Add(const std::string& sessionId, const std::string& path);
  // Takes the first equal path out of the list.
  void Remove(const std::string& sessionId, const std::string& path);
  // Takes out the first path whose part between its last "/" and its last "." is name ("" for none).
  std::string TakeByName(const std::string& sessionId, const std::string& name);
  // Takes the session's whole list out.
  std::vector<std::string> TakeAll(const std::string& sessionId);
  size_t Sessions();

 private:
  struct List {
    std::mutex mu;
    std::vector<std::string> paths;
  };
  std::shared_ptr<List> find(const std::string& sessionId, bool create);
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<List>> m_;
};

// ---- the service's run-time state ----
struct State {
  TokenQueue uploadToken, downloadToken;
  StatusMap uploadStatus;
  std::mutex progressMu;
  std::map<std::string, std::pair<std::string, int64_t>> uploadProgress;  // key -> (temporary path, total MiB)
  SessionFiles sessionUploadFiles;
  ClaimTable claims;
  SpaceBook space;
  std::atomic<uint64_t> nextClaim{1};
};
State& state();

// ---- package operations ----
Error GetSessionId(Transaction* t, std::string& id);
void updateUploadStatus(Transaction* t, const wloadRequestData& r, const std::string& result);
void packResponseMsg(const std::string& text, Transaction* t);
void printOmsysLog(const char* mnemonic, Transaction* t, const std::string& fileName);
int64_t getRandomNum();
int sendV8FileOpMsg(int64_t index, const std::string& op, const std::string& type, const std::string& name);
// Removes the file (never following a final symbolic link); failures ignored.
void removeFile(const std::string& path);
// The upload capacity and a cache size (KiB) in force for transfers that begin now.
int64_t CurrentUploadMaxNum();
int64_t CurrentCacheBytes(bool upload);
// The RPC server of a business type; one that does not serve virtual systems is not found for a
// session of another virtual system than "public".
bool getWLoadServer(const std::string& type, Transaction* t, common::rpc::AnalysisProcessInfo& info);
// The upload capacity's twin for downloads (at least 1).
int64_t CurrentDownloadMaxNum();
// A call record of the request for a business server: its type, the callback, the body, the query
// and the session index; the other numbers zero.
common::rpc::RpcCallParam CallOf(const wloadRequestData& r, int64_t callbackType, std::string body);
// The form value "language" as an unsigned number (logged with the prefix when it is not one).
Error parseLanguage(Transaction& t, uint32_t& out, const char* logPrefix);
// The URL's raw query, query-unescaped (the raw text when that fails).
std::string parseRawQuery(Transaction& t);
// The checks shared by the transfer requests and the export stop.
Error wloadValidateVsys(const std::string& reqVsys, const std::string& type, Transaction& t);
Error wloadValidateLanguage(uint32_t reqLang, const std::string& sessionLang);
bool checkRolePermission(Transaction& t, const wloadRequestData& r);
// The upload pipeline.
Error upload(Transaction* t, wloadRequestData& r);
// The download pipeline (token, NETCONF or business kind, serving).
Error download(Transaction* t, wloadRequestData& r);
// An asynchronous export request: the answer text, or the error whose text is the answer.
Error asyncDownloadFile(Transaction* t, wloadRequestData& r, std::string& answer);
// Asks the business server of the form's type to stop its export.
Error cancelExport(Transaction& t);

// ---- download rules ----
// The pause between state polls and the time the polling may take, from the server's figures.
struct PollTiming {
  int64_t pauseSeconds;
  int64_t deadlineSeconds;
};
PollTiming ExportPollTiming(int64_t intervalTime, int64_t expireTime);
// The directory of a NETCONF download type (with its trailing "/").
std::string NetconfDownloadDir(const std::string& type);
// The path check after the file was made: absolute and clean.
Error checkAfterGenerateFile(const std::string& path, int64_t bitmap);
Error sendNetconfRequest(const std::string& xml, Transaction* t, std::string& reply);
Error validateFile(const std::string& name, Transaction* t);

}  // namespace service::wload
