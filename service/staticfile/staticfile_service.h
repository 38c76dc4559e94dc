#pragma once
// The static page service: files of the web pages from the static directory (an override directory
// searched first), the redirect of index paths to the login page, one answer joining several script
// files, and at start the vendor page package read from flash and unpacked over the pages.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "common/rt/error.h"
#include "common/tolvutils/semaphore.h"
#include "ziv/application.h"
#include "ziv/core/router.h"
#include "ziv/service.h"

namespace service::staticfile {

using common::rt::Error;
using ziv::core::context::Transaction;

inline constexpr const char* kPageOverrideDir = "/run/mirado_restrict/web/";
inline constexpr const char* kVendorZipPath = "/var/mirado_restrict/tolv/vendor.zip";
inline constexpr const char* kOemPagePrefix = "webpages";

// Configuration record of "StaticFileService" (section "StaticFileService" of ServiceConf; no built-in
// values).
struct StaticFileServiceConfig : ziv::core::config::DescribedRecord<StaticFileServiceConfig> {
  std::string StaticDir;
  std::vector<std::string> StaticFileList;
  std::vector<std::string> IndexPathList;
  std::vector<std::string> MultiFilePathList;
  int64_t LockLimit = 0;
};
BOOST_DESCRIBE_STRUCT(StaticFileServiceConfig, (),
                      (StaticDir, StaticFileList, IndexPathList, MultiFilePathList, LockLimit))

// The process-wide record, existing from load time.
StaticFileServiceConfig& ProcessStaticFileServiceConfig();

// The static directory of the running service ("" before it started).
std::string StaticDir();
void SetStaticDir(std::string dir);
// True once a vendor page package has been unpacked; never false again.
bool OemFlag();

// The route target of the file routes.
class StaticController : public ziv::core::BaseController {
 public:
  // dirs: the directories searched, in order.
  StaticController(std::vector<std::string> dirs, int64_t lockLimit);

  void IndexServe(Transaction& t);
  void SingleFileServe(Transaction& t);
  void MultiFileServe(Transaction& t);

  // The first of the directories holding the rooted clean of name; else the error "<name> not found"
  // with the cleaned name.
  Error patchStaticFile(std::string_view name, std::string& path) const;

 private:
  std::vector<std::string> dirs_;
  common::tolvutils::Semaphore multiFileSemaphore_;
};

// The "Location" of the index redirect for a request path: its cleaned directory part + "login.html".
std::string loginLocation(std::string_view requestPath);
// The names of a raw multi-file query: the texts after each "&file=" (empty ones dropped); none
// (nullopt) when the query holds no "&file=".
std::optional<std::vector<std::string_view>> multiFileNames(std::string_view rawQuery);

// The vendor page package: read from flash into kVendorZipPath, unpacked into the parent of staticDir.
void oemInit(const std::string& staticDir);
// Unpacks the "webpages" entries of the package at zipPath (each named from its first "webpages" on)
// into a fresh directory under parent, then moves them over parent's files; on any failure parent is
// left as it was.
Error unpackVendorPages(const std::string& parent, const std::string& zipPath);

class StaticFileService final : public ziv::BaseService {
 public:
  StaticFileService() : BaseService("StaticFileService") {}
  ziv::Error Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) override;

 private:
  ziv::Application* app_ = nullptr;
};

}  // namespace service::staticfile
