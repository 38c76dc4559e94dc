/*
 * Lists the folders and files below a fixed set of log roots and answers in JSON, with code 1 for
 * success and 0 for failure. getCompletePath turns a virtual path into a BoundedPath: the root's
 * directory, the part relative to it and the full real path. Folders are then opened and read
 * relative to a descriptor of that root. GetLogDirList returns folder names, while GetLogFileList
 * decodes and checks the request, then filters, sorts and cuts out one page. Both check the
 * caller's rights before they look at the parameter.
 */
#include "module/diagnose/logtree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>

#include "common/rpc/json_decode.h"
#include "common/rpc/rights.h"
#include "common/rt/json_writer.h"
#include "common/rt/text.h"
#include "ziv/core/http/http.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/utils/files.h"

namespace module::diagnose {

namespace logs = ziv::core::logs;
namespace json = boost::json;
namespace dj = common::rpc::detail;

namespace {

constexpr size_t kMaxQuery = 128;
constexpr int32_t kMaxPageSize = 100;

const char* const kFailDirs = "failure to get dirs";
const char* const kFailFiles = "failure to get files";
const char* const kDirNotExist = "dir not exist";

std::string DirFailure(const char* msg) {
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginObject().Key("code").Int(0).Key("msg").String(msg).Key("data").Null().EndObject();
  return out;
}

std::string DirSuccess(const std::vector<std::string>& names) {
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginObject().Key("code").Int(1).Key("msg").String("").Key("data");
  // No folders are written as null, not as an empty array.
  if (names.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& n : names) w.String(n);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

std::string FileFailure(const char* msg) {
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginObject().Key("code").Int(0).Key("msg").String(msg).Key("totalCount").Int(0).Key("data").Null().EndObject();
  return out;
}

// total counts all matches, while data holds only the entries from begin up to but not including
// end. Needs begin <= end <= files.size(), which pageBounds provides.
std::string FileSuccess(size_t total, const std::vector<LogFile>& files, size_t begin, size_t end) {
  std::string out;
  common::rt::JsonWriter w(out);
  w.BeginObject().Key("code").Int(1).Key("msg").String("").Key("totalCount").Uint(total).Key("data").BeginArray();
  for (size_t i = begin; i < end; ++i) {
    w.BeginObject()
        .Key("fileName").String(files[i].FileName)
        .Key("fileSize").Int(files[i].FileSize)
        .Key("updateTime").Int(files[i].UpdateTime)
        .EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

// The pointer refers to the static list of roots and stays valid for the life of the process.
const LogDir* RootByName(std::string_view name) {
  for (const auto& d : logRootDirs())
    if (d.folderName == name) return &d;
  return nullptr;
}

// Takes size and time from shown, so a link that could be resolved reports those of its target.
LogFile FileOf(const DirEntry& e) {
  return LogFile{e.name, static_cast<int64_t>(e.shown.st_size), static_cast<int64_t>(e.shown.st_mtim.tv_sec)};
}

}  // namespace

// An empty parameter fails without a log entry; other failures are logged. out is written only on
// success.
bool ParamObject(const std::string& param, json::object& out) {
  if (param.empty()) return false;
  json::value v;
  std::string err;
  if (!dj::ParseJson(param, v, err) || !v.is_object()) {
    // The text may be valid JSON but, say, a list or a number; err is then still empty and gets a
    // type message.
    if (err.empty()) err = dj::TypeError(dj::KindName(v), "an object");
    logs::Error("[logFetch]failure to unmarshal, req=%s, err=%s", param, err);
    return false;
  }
  out = std::move(v.as_object());
  return true;
}

const std::vector<LogDir>& logRootDirs() {
  static const std::vector<LogDir> roots{
      {"log", "/opt/zuvv8/var", 1},
      {"logfile", "/opt/zuvv8/home", 2},
      {"key_kpi", "/opt/zuvv8/home", 3},
      {"full_kpi", "/opt/zuvv8/home", 4},
  };
  return roots;
}

// "/log/a/b" finds the root "log" and gives the real path "/opt/zuvv8/var/log/a/b" with "a/b" as
// rel. "/log" alone leaves rel empty, meaning the root itself.
Error getCompletePath(const std::string& virt, BoundedPath& out) {
  if (virt.empty() || virt.front() != '/') {
    logs::Error("[logFetch]failure to get root folder");
    return Error("failure to get root folder");
  }
  const size_t slash = virt.find('/', 1);
  const std::string name = virt.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const LogDir* root = RootByName(name);
  if (!root) {
    logs::Error("[logFetch]invalid root folder=%s", name);
    return Error("invalid root folder");
  }
  const std::string real = root->folderParentPath + virt;
  // A path that cleaning would change is refused, not corrected. A zero byte is refused because
  // system calls would stop reading there and open another path than the one checked.
  if (real.find('\0') != std::string::npos || ziv::core::http::CleanPath(real) != real) {
    logs::Error("[logFetch]invalid abs path=%s", virt);
    return Error("invalid path");
  }
  out.base = root->RealDir();
  out.rel = slash == std::string::npos ? std::string() : virt.substr(slash + 1);
  out.real = real;
  return {};
}

// On an error real is emptied, so no earlier value of the caller survives.
Error getCompletePath(const std::string& virt, std::string& real) {
  BoundedPath p;
  Error err = getCompletePath(virt, p);
  real = err ? std::string() : p.real;
  return err;
}

// The way back from a real path to its root, for callers that kept only the real path, such as the
// download queue's existence check.
bool boundOfRealPath(const std::string& real, BoundedPath& out) {
  if (ziv::core::http::CleanPath(real) != real) return false;
  for (const auto& d : logRootDirs()) {
    const std::string base = d.RealDir();
    // The slash test keeps a neighbour out: with base "/x/log", "/x/logs/a" does not match, and
    // "/x/log/" has nothing after the slash.
    if (real == base || (real.size() > base.size() + 1 && real.compare(0, base.size(), base) == 0 && real[base.size()] == '/')) {
      out.base = base;
      out.rel = real == base ? std::string() : real.substr(base.size() + 1);
      out.real = real;
      return true;
    }
  }
  // One file outside the roots is accepted, by exact match only.
  if (real == std::string(kDiagInfoDir) + "/" + kDiagInfoName) {
    out.base = kDiagInfoDir;
    out.rel = kDiagInfoName;
    out.real = real;
    return true;
  }
  return false;
}

// Returns an open descriptor that the caller must close, or -1 on failure.
int OpenBounded(const BoundedPath& p, int flags) {
  Fd base(::open(p.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) return -1;
  return OpenBeneath(base.get(), p.rel, flags);
}

bool StatBounded(const BoundedPath& p, struct stat& st) {
  // O_PATH is enough for fstat and needs no read permission on the file itself.
  Fd f(OpenBounded(p, O_PATH));
  return f && ::fstat(f.get(), &st) == 0;
}

// After a read error out may hold part of the entries, so callers must go by the result.
bool ReadDirBeneath(int baseFd, const std::string& rel, std::vector<DirEntry>& out) {
  out.clear();
  Fd dfd(OpenBeneath(baseFd, rel, O_RDONLY | O_DIRECTORY));
  if (!dfd) return false;
  // fdopendir takes over the descriptor and closedir closes it; the duplicate leaves dfd open for
  // the fstatat calls and for its own cleanup.
  const int keep = ::dup(dfd.get());
  if (keep < 0) return false;
  DIR* dir = ::fdopendir(keep);
  if (!dir) {
    ::close(keep);
    return false;
  }
  int readErr = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      readErr = errno;
      break;
    }
    std::string_view n = d->d_name;
    if (n == "." || n == "..") continue;
    DirEntry e;
    e.name = std::string(n);
    if (::fstatat(dfd.get(), d->d_name, &e.own, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    e.shown = e.own;
    // own keeps describing the link itself. If the target cannot be reached beneath the base,
    // shown falls back to the link's own data.
    if (e.IsLink() && !StatBeneath(baseFd, rel.empty() ? e.name : rel + "/" + e.name, e.shown)) e.shown = e.own;
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  if (readErr != 0) {
    // Set again because closedir may have changed errno.
    errno = readErr;
    return false;
  }
  // Byte order, so "Z" comes before "a". The download queue's walk relies on this order.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return true;
}

// ---- folders ----

namespace {

// Roots whose directory is missing are left out; with none present the answer still succeeds, with
// null data.
std::string getRootDirList() {
  std::vector<std::string> names;
  for (const auto& d : logRootDirs()) {
    struct stat st;
    if (::stat(d.RealDir().c_str(), &st) == 0) names.push_back(d.folderName);
  }
  return DirSuccess(names);
}

std::string getDirList(const BoundedPath& p) {
  std::vector<DirEntry> entries;
  Fd base(::open(p.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base || !ReadDirBeneath(base.get(), p.rel, entries)) {
    logs::Error("[logFetch]failure to read file, path=%s", ziv::core::utils::PathAnonymize(p.real));
    return DirFailure(kFailDirs);
  }
  std::vector<std::string> names;
  for (const auto& e : entries)
    if (e.IsDir()) names.push_back(e.name);
  return DirSuccess(names);
}

}  // namespace

std::string GetLogDirList(Transaction* t, const std::string& param) {
  if (!common::rpc::CheckMustLevel3(t)) return DirFailure(kFailDirs);
  json::object o;
  if (!ParamObject(param, o)) return DirFailure(kFailDirs);
  std::string path, err;
  if (!dj::DecodeText(o, "path", path, err)) {
    logs::Error("[logFetch]failure to unmarshal, req=%s, err=%s", param, err);
    return DirFailure(kFailDirs);
  }
  // An empty path asks for the roots themselves, which have no common parent folder to read.
  if (path.empty()) return getRootDirList();
  BoundedPath p;
  if (getCompletePath(path, p)) return DirFailure(kFailDirs);
  struct stat st;
  // A missing folder gets its own message, so that the page can tell it from other failures.
  if (!StatBounded(p, st)) {
    logs::Warn("[logFetch]path not exist");
    return DirFailure(kDirNotExist);
  }
  return getDirList(p);
}

// ---- files ----

bool DecodeLogFileReq(const std::string& param, LogFileReq& r, std::string& err) {
  json::object o;
  if (!ParamObject(param, o)) {
    err = param.empty() ? "empty input" : "invalid json";
    return false;
  }
  // The chain stops at the first bad field, whose message is then in err.
  if (!dj::DecodeText(o, "path", r.Path, err) || !dj::DecodeText(o, "sort", r.Sort, err) ||
      !dj::DecodeText(o, "order", r.Order, err) || !dj::DecodeInt(o, "beginTime", r.BeginTime, err) ||
      !dj::DecodeInt(o, "endTime", r.EndTime, err) || !dj::DecodeInt(o, "pageIndex", r.PageIndex, err) ||
      !dj::DecodeInt(o, "pageSize", r.PageSize, err) || !dj::DecodeText(o, "query", r.Query, err)) {
    logs::Error("[logFetch]failure to unmarshal, req=%s, err=%s", param, err);
    return false;
  }
  // Trims spaces only, not tabs: "  ab c " becomes "ab c", and a query of nothing but spaces
  // becomes empty, which means no name filter.
  const size_t b = r.Query.find_first_not_of(' ');
  r.Query = b == std::string::npos ? std::string() : r.Query.substr(b, r.Query.find_last_not_of(' ') - b + 1);
  return true;
}

// Returns the reason for a refusal, or an empty string for a valid request. Later steps rely on a
// page index of at least 1 and a size from 1 to 100. A begin time with the end left at 0 is
// refused as an invalid range.
std::string checkLogFileReq(const LogFileReq& r) {
  if (r.Path.empty()) return "[logFetch]empty path";
  if (r.Sort != "name" && r.Sort != "size" && r.Sort != "time") return "[logFetch]invalid sort";
  if (r.Order != "asc" && r.Order != "desc") return "[logFetch]invalid order";
  if (r.Query.size() > kMaxQuery) return "[logFetch]invalid query str";
  if (r.BeginTime > r.EndTime) return "[logFetch]invalid time range";
  if (r.PageIndex < 1) return "[logFetch]invalid page index";
  if (r.PageSize < 1 || r.PageSize > kMaxPageSize) return "[logFetch]invalid page size";
  return "";
}

// The name matches by substring, ignoring case. Both times at 0 mean no time limit; otherwise both
// bounds are inclusive, so 0 to 100 keeps a file of time 100.
bool queryFilter(const LogFileReq& r, const LogFile& f) {
  if (!r.Query.empty() && common::rt::ToLower(f.FileName).find(common::rt::ToLower(r.Query)) == std::string::npos)
    return false;
  if ((r.BeginTime != 0 || r.EndTime != 0) && (f.UpdateTime < r.BeginTime || f.UpdateTime > r.EndTime)) return false;
  return true;
}

void sortLogFiles(std::vector<LogFile>& files, const std::string& sort, const std::string& order) {
  const bool desc = order == "desc";
  auto key = [&](const LogFile& a, const LogFile& b) {
    if (sort == "size") return a.FileSize < b.FileSize;
    if (sort == "time") return a.UpdateTime < b.UpdateTime;
    return a.FileName < b.FileName;
  };
  // Descending order swaps the arguments instead of negating the result, which would call equal
  // files less than each other and break the sort's contract. Being stable, it leaves files of
  // equal size or time in the order they came in.
  std::stable_sort(files.begin(), files.end(),
                   [&](const LogFile& a, const LogFile& b) { return desc ? key(b, a) : key(a, b); });
}

// Pages count from 1, and the products are computed in 64 bits so that a large index cannot
// overflow. With 25 files and size 10, page 3 gives 20 to 25, and page 4 starts at 30 and is
// therefore empty.
void pageBounds(size_t n, int32_t pageIndex, int32_t pageSize, size_t& begin, size_t& end) {
  const int64_t first = (int64_t{pageIndex} - 1) * int64_t{pageSize};
  const int64_t last = int64_t{pageIndex} * int64_t{pageSize};
  if (first < 0 || static_cast<uint64_t>(first) >= n) {
    begin = end = n;
    return;
  }
  begin = static_cast<size_t>(first);
  end = std::min<uint64_t>(n, static_cast<uint64_t>(last));
}

std::string GetLogFileList(Transaction* t, const std::string& param) {
  if (!common::rpc::CheckMustLevel3(t)) return DirFailure(kFailDirs);
  LogFileReq r;
  std::string err;
  if (!DecodeLogFileReq(param, r, err)) return FileFailure(kFailFiles);
  // The exact reason goes to the log only; the caller gets the general failure text.
  if (std::string why = checkLogFileReq(r); !why.empty()) {
    logs::Error("%s", why);
    return FileFailure(kFailFiles);
  }
  BoundedPath p;
  if (getCompletePath(r.Path, p)) return FileFailure(kFailFiles);
  logs::Info("[logFetch]get files, path=%s", ziv::core::utils::PathAnonymize(p.real));
  // The existence check and the listing share this descriptor, so both work on the same root
  // directory.
  Fd base(::open(p.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!base || !StatBeneath(base.get(), p.rel, st)) {
    logs::Warn("[logFetch]path not exist");
    return DirFailure(kDirNotExist);
  }
  std::vector<DirEntry> entries;
  if (!ReadDirBeneath(base.get(), p.rel, entries)) {
    logs::Error("[logFetch]failure to read file, path=%s", ziv::core::utils::PathAnonymize(p.real));
    return FileFailure(kFailFiles);
  }
  std::vector<LogFile> files;
  for (const auto& e : entries) {
    if (e.IsDir()) continue;
    LogFile f = FileOf(e);
    if (!queryFilter(r, f)) continue;
    if (e.IsLink()) logs::Debug("[logFetch]symbolic link, name=%s", e.name);
    files.push_back(std::move(f));
  }
  // Sorting and paging follow the filter, so pages stay consistent with each other and the total
  // counts the matching files, not those of the folder.
  sortLogFiles(files, r.Sort, r.Order);
  size_t begin = 0, end = 0;
  pageBounds(files.size(), r.PageIndex, r.PageSize, begin, end);
  return FileSuccess(files.size(), files, begin, end);
}

}  // namespace module::diagnose
