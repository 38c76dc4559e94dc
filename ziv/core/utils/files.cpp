/*
 * File helpers that report failures as Error values, with system-call messages passed through the
 * path anonymiser before they leave. ReadFile streams a file into a callback in chunks, SearchFile
 * tries a list of directories in order, and the suffix list is filled once by an explicit init
 * call. The anonymiser is a plain substring replacement driven by a map. The directory-path form
 * of OpenBeneath opens the directory and hands over to the descriptor form.
 */
#include "ziv/core/utils/files.h"

#include "ziv/core/utils/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace ziv::core::utils {

namespace {
// e is passed in, so building the text cannot disturb the errno being reported.
Error ErrnoError(const std::string& op, const std::string& path, int e) {
  return Error(op + " " + PathAnonymize(path) + ": " + std::strerror(e));
}
}  // namespace

bool FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error FdataSync(int fd) {
  if (fd < 0) return Error("file is nil ");
  if (::fsync(fd) != 0) return Error(std::string("sync: ") + std::strerror(errno));
  // Must follow the sync: POSIX_FADV_DONTNEED does not drop pages that are still dirty. The call
  // returns its error number and leaves errno alone.
  if (::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) return Error("syscall fadvise error");
  return {};
}

Error SearchFile(const std::string& name, const std::vector<std::string>& dirs, std::string& path) {
  for (const auto& d : dirs) {
    // An empty directory entry means the name is tried on its own, relative to the working
    // directory if it is not absolute.
    std::string joined = CleanPath(d.empty() ? name : d + "/" + name);
    if (FileExists(joined)) {
      path = joined;
      return {};
    }
  }
  path.clear();
  return Error(name + " not found");
}

// The writer gets chunks of up to 32 KiB and may already have taken some when -1 comes back, so a
// caller must discard partial output. An empty file returns 0 without calling the writer.
int64_t ReadFile(const Writer& w, const std::string& path, struct stat* info, Error& err) {
  err = {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = ErrnoError("open", path, errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = ErrnoError("stat", path, errno);
    ::close(fd);
    return -1;
  }
  // Filled before the directory test, so a caller that gets -1 without an error can see from info
  // that the path is a directory.
  if (info) *info = st;
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  int64_t total = 0;
  char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError("read", path, errno);
      ::close(fd);
      return -1;
    }
    if (n == 0) break;
    if (!w(std::string_view(buf, static_cast<size_t>(n)), err)) {
      // A writer may refuse without giving a reason; this keeps the failure from looking like the
      // directory case.
      if (!err) err = Error("short write");
      ::close(fd);
      return -1;
    }
    total += n;
  }
  ::close(fd);
  return total;
}

bool CheckFileName(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  if (name[0] == '.') return false;
  return name.find('\n', 1) == std::string_view::npos;
}

Error IsDirectoryTraversal(std::string_view path) {
  if (path.find("./") != std::string_view::npos) return Error("Unexpected ../ ");
  return {};
}

namespace {
std::vector<std::string>& FileTypes() {
  static auto* v = new std::vector<std::string>;
  return *v;
}
}  // namespace

// Until this has run the list is empty. Later calls do nothing.
void FileTypeNameArrayInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Order is part of the contract: ".bin" is position 0 and ".cer" position 4. Append new
    // suffixes at the end, since an insertion shifts the bit of each one after it.
    FileTypes() = {".bin", ".bmp", ".cap", ".cc",  ".cer", ".cfg", ".crl", ".crt", ".csv", ".dat",
                   ".der", ".gif", ".jpeg", ".jpg", ".mod", ".p12", ".p7",  ".PAT", ".pcap", ".pdf",
                   ".pem", ".pfx", ".png", ".req", ".txt", ".zip", ".exe", ".apk", ".ipa", ".xml",
                   ".html", ".key", ".MOD", ".ccx", ".gz",  ".run", ".cms", ".pat"};
  });
}

const std::vector<std::string>& FileTypeNameArray() { return FileTypes(); }

// Keys are applied in map order, each to the result of the one before, so a value containing a
// later key would be replaced again.
std::string PathAnonymizeEx(std::string text, const std::map<std::string, std::string>& m) {
  for (const auto& [from, to] : m) {
    // An empty key would match at every position without moving pos, and the loop would not end.
    if (from.empty()) continue;
    std::string out;
    size_t pos = 0;
    for (;;) {
      size_t hit = text.find(from, pos);
      if (hit == std::string::npos) break;
      out.append(text, pos, hit - pos);
      out += to;
      pos = hit + from.size();
    }
    // Keys are not empty, so any hit moves pos past 0; 0 here means no hit, and the text stays as
    // it is.
    if (pos == 0) continue;
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

// With these entries "/opt/zuvv8/home/logfile" becomes "home/logfile".
const std::map<std::string, std::string>& PathAnonymizeMap() {
  static const auto* m = new std::map<std::string, std::string>{
      {"/opt/zuvv8/home", "home"},
      {"/opt/zuvv8/var", "var"},
      {"/var/mirado_restrict/tolv", "tolv"},
      {"/usr/local/resource", "kroy"},
  };
  return *m;
}

std::string PathAnonymize(std::string text) { return PathAnonymizeEx(std::move(text), PathAnonymizeMap()); }

Error ErrPathAnonymize(const Error& err) { return err ? Error(PathAnonymize(err.Text())) : err; }

Error GetFsInfo(const std::string& path, int64_t& avail, int64_t& total, int64_t& used) {
  avail = total = used = 0;
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return ErrnoError("statfs", path, errno);
  // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is 0.
  int64_t bs = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
  // f_bavail leaves out blocks reserved for privileged users, so avail plus used can be less than
  // total. With 100 blocks, 30 free and 25 available, used is 70 blocks and avail 25.
  avail = static_cast<int64_t>(st.f_bavail) * bs;
  total = static_cast<int64_t>(st.f_blocks) * bs;
  used = static_cast<int64_t>(st.f_blocks - st.f_bfree) * bs;
  return {};
}

int OpenBeneath(const std::string& dir, const std::string& rel) {
  Fd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!d) return -1;
  // O_NONBLOCK keeps the open from waiting for a writer when rel names a FIFO.
  return OpenBeneath(d.get(), rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

}  // namespace ziv::core::utils
