/*
 * Lists the files below the static directory's basic_service folder and renders them as JSON.
 * PageFileDis picks the root and filters by name, WalkPageFiles examines the root, and Walk
 * recurses, appending to one shared row list. The first error travels up as false plus a text and
 * is logged once at the top, which is why rows found before it survive.
 */
#include "mgmt/wcfg/worker/cfgfunc/page_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/rt/json_rows.h"
#include "common/tolvutils/platform.h"
#include "service/staticfile/staticfile_service.h"
#include "ziv/core/logs/logs.h"

namespace mgmt::wcfg::worker::cfgfunc {

namespace logs = ziv::core::logs;

namespace {

// Takes the error number as an argument, because later calls may overwrite errno before the text
// is built.
std::string SysError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Sorted names of a directory's entries (without "." and ".."); false with the error text.
bool ReadNames(const std::string& dir, std::vector<std::string>& names, std::string& err) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    err = SysError("open", dir, errno);
    return false;
  }
  // readdir returns null both at the end and on failure; only an errno that was zero beforehand
  // tells the two apart. It is cleared again after each entry, as storing the name may change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  // Saved before closedir, which may set errno itself.
  const int rerr = errno;
  ::closedir(d);
  if (rerr != 0) {
    err = SysError("readdirent", dir, rerr);
    return false;
  }
  // readdir gives no useful order; sorting makes the rows repeatable.
  std::sort(names.begin(), names.end());
  return true;
}

// Visits path (already examined as st); false once an error ended the walk.
bool Walk(const std::string& path, const struct stat& st, const std::string& base, std::vector<PageInfo>& rows,
          std::string& err) {
  if (!S_ISDIR(st.st_mode)) {
    rows.push_back({common::tolvutils::UTC2LocalTime(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_size), "Origin", base});
    return true;
  }
  std::vector<std::string> names;
  if (!ReadNames(path, names, err)) return false;
  for (const auto& n : names) {
    const std::string child = path + "/" + n;
    struct stat cst{};
    // lstat describes a link itself, so a link to a directory is not S_ISDIR and becomes a row.
    // With stat, a link such as "loop -> ." would send the recursion round in circles.
    if (::lstat(child.c_str(), &cst) != 0) {
      err = SysError("lstat", child, errno);
      return false;
    }
    if (!Walk(child, cst, n, rows, err)) return false;
  }
  return true;
}

}  // namespace

std::vector<PageInfo> WalkPageFiles(const std::string& root) {
  std::vector<PageInfo> rows;
  std::string err;
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) {
    err = SysError("lstat", root, errno);
  } else {
    // This name reaches a row only when the root itself is not a directory: "/srv/basic_service"
    // then gives "basic_service".
    const auto slash = root.find_last_of('/');
    Walk(root, st, slash == std::string::npos ? root : root.substr(slash + 1), rows, err);
  }
  if (!err.empty()) logs::Error("Find StaticFile Error %s", err);
  return rows;
}

std::vector<PageInfo> PageFileDis(int64_t, const std::string& fileName) {
  std::vector<PageInfo> rows;
  const std::string dir = service::staticfile::StaticDir();
  if (dir.empty()) {
    // Without a static directory there is nothing of ours to list (and "/basic_service" of the host
    // is not ours).
    logs::Error("Find StaticFile Error %s", "static directory is not set");
  } else {
    rows = WalkPageFiles(dir + "/basic_service");
  }
  logs::Debug("Find file num: %d", rows.size());
  if (fileName.empty()) return rows;
  logs::Error("Find fileName %s", fileName);
  std::vector<PageInfo> kept;
  for (auto& r : rows) {
    // Compares the base name exactly, so the same name in two directories gives two rows.
    if (r.FileName != fileName) continue;
    logs::Error("value.FileName %s", r.FileName);
    kept.push_back(std::move(r));
  }
  return kept;
}

// Members appear in the order of the calls below; no rows give "[]".
std::string PageInfosJson(const std::vector<PageInfo>& rows) {
  return common::rt::JsonRows(rows, [](common::rt::JsonWriter& w, const PageInfo& r) {
    w.Key("DateTime").String(r.DateTime).Key("FileSize").Int(r.FileSize);
    w.Key("FileType").String(r.FileType).Key("FileName").String(r.FileName);
  });
}

}  // namespace mgmt::wcfg::worker::cfgfunc
