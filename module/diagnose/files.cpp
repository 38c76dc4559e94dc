/*
 * Builds the path of a session's download directory and creates directories along with their
 * missing parents.
 */
#include "module/diagnose/files.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>

namespace module::diagnose {

std::string SessionDownloadDir(const std::string& sessionId) { return std::string(kTransferDownloadDir) + "/" + sessionId; }

common::rt::Error MakeDirs(const std::string& dir, unsigned mode) {
  // For "/a/b" this makes "/a", then "/a/b"; starting at 1 skips the leading slash.
  for (size_t p = 1; p <= dir.size(); ++p) {
    if (p != dir.size() && dir[p] != '/') continue;
    const std::string part = dir.substr(0, p);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return common::rt::Error("mkdir " + part + ": " + std::strerror(errno));
    }
  }
  // EEXIST also arises for a plain file, so the final path is checked to be a directory.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return common::rt::Error("mkdir " + dir + ": not a directory");
  return {};
}

}  // namespace module::diagnose
