// The vendor page package: read from flash, unpacked over the static pages.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/tolvutils/zip.h"
#include "service/staticfile/flash.h"
#include "service/staticfile/staticfile_service.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/utils/anomaly.h"
#include "ziv/core/utils/files.h"

namespace service::staticfile {

namespace logs = ziv::core::logs;
namespace utils = ziv::core::utils;

namespace {

// Stored by oemInit once the move has succeeded, so a reader that sees true finds the vendor pages
// in place.
std::atomic<bool> g_oemFlag{false};

// e is errno as the caller read it right after the failing call, so building the text cannot
// change it.
Error osError(const char* op, const std::string& path, int e) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(e));
}

// Moves every file below from (a tree of directories and regular files) to the same place below to,
// creating the directories that are missing and replacing files.
Error moveTree(const std::string& from, const std::string& to) {
  DIR* d = ::opendir(from.c_str());
  if (!d) return osError("open", from, errno);
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    const std::string src = from + "/" + name, dst = to + "/" + name;
    struct stat st;
    // Not stat: a symbolic link is seen as itself, so it is renamed as a link and never descended
    // into.
    if (::lstat(src.c_str(), &st) != 0) return osError("stat", src, errno);
    if (S_ISDIR(st.st_mode)) {
      struct stat dt;
      // A directory already there keeps its mode; a missing one gets the permission bits of src,
      // less the umask.
      if (::lstat(dst.c_str(), &dt) != 0) {
        if (errno != ENOENT) return osError("stat", dst, errno);
        if (::mkdir(dst.c_str(), st.st_mode & 0777) != 0) return osError("mkdir", dst, errno);
      } else if (!S_ISDIR(dt.st_mode)) {
        return osError("mkdir", dst, ENOTDIR);
      }
      if (auto err = moveTree(src, dst)) return err;
    } else if (::rename(src.c_str(), dst.c_str()) != 0) {
      return osError("rename", src, errno);
    }
  }
  return {};
}

}  // namespace

bool OemFlag() { return g_oemFlag.load(); }

Error unpackVendorPages(const std::string& parent, const std::string& zipPath) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  // Staging sits below parent so that both are normally on one file system, since rename fails
  // across two. mkdtemp fills in the X's in place.
  std::string tmpl = parent + "/.oem-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return osError("mkdtemp", tmpl, errno);
  const std::string staging = tmpl;
  // Declared after staging, so it runs while the name still exists: it clears the emptied
  // directories after a move, or whatever a failed unpacking left.
  struct Remover {
    const std::string& p;
    ~Remover() {
      std::error_code e;
      std::filesystem::remove_all(p, e);
    }
  } remover{staging};
  // "pkg/webpages/a.js" has at = 4 and unpacks as "webpages/a.js"; a name without the prefix, such
  // as "pkg/readme.txt", is skipped.
  Error err = common::tolvutils::UnZip(staging, zipPath, [](const common::tolvutils::ZipEntry& e) {
    size_t at = e.Name.find(kOemPagePrefix);
    return at == std::string::npos ? std::nullopt : std::optional<std::string>(e.Name.substr(at));
  });
  // Up to here nothing has been written over the pages, so a package that does not unpack leaves
  // them alone.
  if (err) return err;
  return moveTree(staging, parent);
}

// Failures are logged, not returned, so the service starts with the pages it has.
void oemInit(const std::string& staticDir) {
  if (init_tolv_flash_handle() != 0) {
    logs::Error("[oem]failure to load so=%s", kFlashLibrary);
    utils::AnomalyStatics("oem", 1);
    return;
  }
  logs::Info("[oem]load so=%s success", kFlashLibrary);
  utils::ResetOneExitPoint("oem", 1);
  {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(kVendorZipPath).parent_path(), ec);
  }
  if (int rc = get_oem_file_from_flash(kVendorZipPath); rc != 0) {
    logs::Info("[oem]without oem file %d", rc);
    return;
  }
  struct stat st;
  logs::Info("[oem]success to read NorFlash oem file, size=%d", ::stat(kVendorZipPath, &st) == 0 ? st.st_size : 0);
  // With staticDir "/web/webpages" parent is "/web", and the entry "webpages/a.js" lands back
  // inside staticDir.
  const std::string parent = utils::CleanPath(staticDir + "/../");
  if (auto err = unpackVendorPages(parent, kVendorZipPath)) {
    logs::Error("[oem]unzip err %s", utils::ErrPathAnonymize(err));
    utils::AnomalyStatics("oem", 3);
  } else {
    g_oemFlag.store(true);
    utils::ResetOneExitPoint("oem", 2);
    utils::ResetOneExitPoint("oem", 3);
  }
  // The copy read from flash is removed after a failed unpacking too.
  std::error_code ec;
  std::filesystem::remove_all(kVendorZipPath, ec);
}

}  // namespace service::staticfile
