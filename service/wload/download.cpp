// The download side of the transfer service: the registries of direct downloaders and asynchronous
// handlers, and the direct download of "/directDownload".
#include "service/wload/download.h"

#include <map>
#include <mutex>

#include "service/wload/wload.h"
#include "service/wload/wload_service.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/files.h"
#include "ziv/core/utils/utils.h"

namespace service::wload {

namespace logs = ziv::core::logs;
namespace utils = ziv::core::utils;

namespace {

struct Registries {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<DirectDownloader>> direct;
  std::map<std::string, AsyncHandler> async;
};
Registries& registries() {
  static auto* r = new Registries;
  return *r;
}

}  // namespace

void RegisterDirectDownloader(const std::string& fileType, std::shared_ptr<DirectDownloader> d) {
  auto& r = registries();
  std::lock_guard<std::mutex> lk(r.mu);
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
  return it == r.async.end() ? AsyncHandler{} : it->second;
}

void WloadController::DirectDownload(Transaction& t) {
  const auto& s = t.GetSession();
  logs::Info("[download]begin to download, session=%s", utils::Anonymize(s ? s->SessionID() : std::string()));
  const std::string reqPath = t.GetForm("file");
  const std::string fileType = t.GetForm("type");
  std::string path;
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
