#pragma once
// The log-file tree of the log pages: four virtual root folders mapped onto device directories, the
// mapping of a virtual path ("/logfile/app/x.log") to its real path, and the listings of a folder's
// subfolders and files. Every listing and download opens its path beneath the root's real directory
// (ziv/core/utils/beneath.h): a link that leads out of its root is never followed.
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "common/rt/error.h"
#include "ziv/core/utils/beneath.h"

namespace ziv::core::context {
class Transaction;
}

namespace module::diagnose {

using common::rt::Error;
using ziv::core::utils::Fd;
using ziv::core::utils::OpenBeneath;
using ziv::core::utils::StatBeneath;
using ziv::core::context::Transaction;

struct LogDir {
  std::string folderName;
  std::string folderParentPath;
  int priority = 0;
  std::string RealDir() const { return folderParentPath + "/" + folderName; }
};

// The roots in priority order.
const std::vector<LogDir>& logRootDirs();

// The device's diagnostic-information file, served without a virtual root.
inline constexpr const char* kDiagInfoName = "diagnostic_information.zip";
inline constexpr const char* kDiagInfoDir = "/opt/zuvv8/home";

// A real path split at the directory that bounds it: base is the directory opened first, rel the
// rest ("" for the base itself).
struct BoundedPath {
  std::string base;
  std::string rel;
  std::string real;  // base + "/" + rel (or base)
};

// The real path of a virtual path, with its bound. Errors: "failure to get root folder", "invalid root
// folder", "invalid path" (logged).
Error getCompletePath(const std::string& virt, BoundedPath& out);
Error getCompletePath(const std::string& virt, std::string& real);
// The bound of a real path made by getCompletePath or the diagnostic-information path; false for any
// other path.
bool boundOfRealPath(const std::string& real, BoundedPath& out);

// Opens a bounded path beneath its base; -1 with errno.
int OpenBounded(const BoundedPath& p, int flags);
bool StatBounded(const BoundedPath& p, struct stat& st);

// One entry of a directory: its own status, and for a link the status of what it leads to beneath the
// base (the link's own when it leads out, dangles or loops).
struct DirEntry {
  std::string name;
  struct stat own {};
  struct stat shown {};
  bool IsDir() const { return S_ISDIR(own.st_mode); }
  bool IsLink() const { return S_ISLNK(own.st_mode); }
};
// The entries of the directory at rel beneath base (name order); false with errno.
bool ReadDirBeneath(int baseFd, const std::string& rel, std::vector<DirEntry>& out);

// The parameter text as a JSON object; false for an empty text, or JSON that is not an object (logged
// "[logFetch]failure to unmarshal, req=%s, err=%s").
bool ParamObject(const std::string& param, boost::json::object& out);

// ---- listings ----

struct LogFile {
  std::string FileName;
  int64_t FileSize = 0;
  int64_t UpdateTime = 0;
};

struct LogFileReq {
  std::string Path;
  std::string Sort;
  std::string Order;
  int64_t BeginTime = 0;
  int64_t EndTime = 0;
  int32_t PageIndex = 0;
  int32_t PageSize = 0;
  std::string Query;
};

// Decodes the request (Query trimmed of spaces); false with the error text.
bool DecodeLogFileReq(const std::string& param, LogFileReq& out, std::string& err);
// The checks in order; the failing check's log line (empty: passed).
std::string checkLogFileReq(const LogFileReq& r);
// Whether a file passes the query and time filters.
bool queryFilter(const LogFileReq& r, const LogFile& f);
// Sorts by the request's key and order.
void sortLogFiles(std::vector<LogFile>& files, const std::string& sort, const std::string& order);
// The page of n files: [begin, end); begin == end for a page past the end.
void pageBounds(size_t n, int32_t pageIndex, int32_t pageSize, size_t& begin, size_t& end);

// The local fetchers "getLogDirList" and "getLogFileList".
std::string GetLogDirList(Transaction* t, const std::string& param);
std::string GetLogFileList(Transaction* t, const std::string& param);

}  // namespace module::diagnose
