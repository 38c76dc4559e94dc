#pragma once
// The download side of the transfer service as other packages see it: the downloaders of
// "/directDownload" and the handlers of asynchronous exports, each found by a type word.
//
// Registering: a package that serves a kind of file implements DirectDownloader and registers one
// object for its type word with RegisterDirectDownloader; a package that runs an asynchronous export
// itself registers its handler with RegisterAsyncHandler. Both are called once, while the worker is
// wired up and before any service starts (module::RegisterDownloaders, called by cmd/worker/admin, is
// the one place that lists them); the registries are only read afterwards. A type registered again
// replaces the earlier entry.
#include <functional>
#include <memory>
#include <string>

#include "common/rt/error.h"

namespace ziv::core::context {
class Transaction;
}

namespace service::wload {

// Completes, authorises and serves one kind of file of "/directDownload" (form values "type" and
// "file"). WloadController.DirectDownload calls CompletePath, then Authentication, then Download; the
// first error ends the request with its text as the body. A downloader that ends the request itself
// raises the request abort (Transaction::Abort); then nothing more is written for it.
class DirectDownloader {
 public:
  virtual ~DirectDownloader() = default;
  // Whether the requesting session may download the file at path (the completed path).
  virtual common::rt::Error Authentication(ziv::core::context::Transaction& t, const std::string& path) = 0;
  // Turns the request's "file" value into the file system path (path is set on success).
  virtual common::rt::Error CompletePath(ziv::core::context::Transaction& t, const std::string& reqPath,
                                         std::string& path) = 0;
  // Writes the file to the response.
  virtual common::rt::Error Download(ziv::core::context::Transaction& t, const std::string& path) = 0;
  // The type word of the downloader ("currentCfg", "debuglog", "diagnose").
  virtual std::string FileType() const = 0;
};

// Enters the downloader of a file type (the form value "type" of "/directDownload").
void RegisterDirectDownloader(const std::string& fileType, std::shared_ptr<DirectDownloader> d);
// The downloader of a file type; none when the type has no entry.
std::shared_ptr<DirectDownloader> FindDirectDownloader(const std::string& fileType);

// An asynchronous export run inside the worker for a business type: given the URL type
// ("asynchronousExport" or "get_asynchronous_export_state") and the request's "method", sets the
// answer text or returns the error whose text is the answer.
using AsyncHandler = std::function<common::rt::Error(ziv::core::context::Transaction& t, const std::string& urlType,
                                                     const std::string& method, std::string& answer)>;
void RegisterAsyncHandler(const std::string& businessType, AsyncHandler h);
// The handler of a business type; empty when it has none.
AsyncHandler FindAsyncHandler(const std::string& businessType);

}  // namespace service::wload
