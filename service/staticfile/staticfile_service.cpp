/*
 * Maps requested names to files on disk and sends them: the raw name is tested for traversal,
 * cleaned as a rooted path, then looked up in the controller's directories in order. Start builds
 * the controller from the configuration, binds its actions to the configured routes and runs
 * oemInit last. A single file goes to the HTTP layer as an open descriptor, while several are
 * streamed through one compressed response under a semaphore that bounds how many such requests
 * run at once. The static directory is an atomic pointer to an immutable string, so it can be
 * replaced while others read it.
 */
#include "service/staticfile/staticfile_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/http/http.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/mime.h"
#include "ziv/core/utils/anomaly.h"
#include "ziv/core/utils/files.h"

namespace service::staticfile {

namespace logs = ziv::core::logs;
namespace utils = ziv::core::utils;
namespace http = ziv::core::http;

namespace {

// Starts with an empty string, not a null pointer, so StaticDir can dereference it before Start
// has run.
std::atomic<std::shared_ptr<const std::string>> g_staticDir{std::make_shared<const std::string>()};

// A module-1 record of the static page service.
template <class... A>
void record(std::string_view level, std::string_view fmt, const A&... a) {
  logs::Debugging(0, logs::kModuleStaticFile, level, fmt, a...);
}

// The rooted clean of a request path or file name.
std::string rooted(std::string_view name) {
  // The leading slash stops ".." at the root: "../../secret" becomes "/secret", which is then
  // searched below each directory.
  std::string p;
  p.reserve(name.size() + 1);
  p += '/';
  p += name;
  return utils::CleanPath(p);
}

std::string anon(std::string_view path) { return utils::PathAnonymize(std::string(path)); }
std::string anon(const Error& err) { return utils::ErrPathAnonymize(err).Text(); }

Error osError(const char* op, const std::string& path) {
  std::string t = op;
  t += ' ';
  t += path;
  t += ": ";
  t += std::strerror(errno);
  return Error(t);
}

// Build it only after TryAcquire succeeded, or Release would add a permit that was never taken.
struct PermitGuard {
  common::tolvutils::Semaphore& s;
  ~PermitGuard() { s.Release(); }
};

// Zero permits make every multi-file request end in the 500 of MultiFileServe. A limit above
// INT_MAX is capped, so 5000000000 gives 2147483647 instead of wrapping.
int permitsOf(int64_t lockLimit) {
  if (lockLimit < 0) {
    logs::Warn("[staticfile]LockLimit %d is negative, no multi-file request is served", lockLimit);
    return 0;
  }
  return static_cast<int>(std::min<int64_t>(lockLimit, INT_MAX));
}

// The media type by extension, else from the first 512 bytes: HTML, plain text or bytes.
std::string sniffType(int fd, const std::string& path) {
  std::string type = ziv::core::TypeByPath(path);
  if (!type.empty()) return type;
  char head[512];
  // pread leaves the file offset at 0 for the sending that follows. A failed read counts as an
  // empty file and ends as plain text.
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  std::string_view s(head, n > 0 ? static_cast<size_t>(n) : 0);
  size_t i = s.find_first_not_of(" \t\r\n");
  // 14 is the length of "<!doctype html", the longest prefix compared; lower-casing lets
  // "<!DOCTYPE HTML" match too.
  std::string lead(i == std::string_view::npos ? std::string_view() : s.substr(i, 14));
  std::transform(lead.begin(), lead.end(), lead.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lead.starts_with("<!doctype html") || lead.starts_with("<html") || lead.starts_with("<head") ||
      lead.starts_with("<script") || lead.starts_with("<body"))
    return "text/html; charset=utf-8";
  // Signatures are compared with s, not lead, as they must stand at the very first byte in exact
  // case.
  if (s.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (s.starts_with("GIF87a") || s.starts_with("GIF89a")) return "image/gif";
  if (s.starts_with("\xff\xd8\xff")) return "image/jpeg";
  // One control byte, such as a zero, makes the file binary. Bytes from 0x80 up do not, so UTF-8
  // text stays text; 0x1b is let through as well.
  bool binary = std::any_of(s.begin(), s.end(), [](unsigned char c) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b;
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace

StaticFileServiceConfig& ProcessStaticFileServiceConfig() {
  // Never deleted, so the reference stays valid until the process ends.
  static auto* r = new StaticFileServiceConfig;
  return *r;
}

std::string StaticDir() { return *g_staticDir.load(); }
void SetStaticDir(std::string dir) { g_staticDir.store(std::make_shared<const std::string>(std::move(dir))); }

StaticController::StaticController(std::vector<std::string> dirs, int64_t lockLimit)
    : dirs_(std::move(dirs)), multiFileSemaphore_(permitsOf(lockLimit)) {
  // These names must match the part after "get:" in Start's lists. The lambdas keep the raw this,
  // so the controller must stay at its address as long as its actions can run.
  AddAction("IndexServe", [this](Transaction& t) { IndexServe(t); });
  AddAction("SingleFileServe", [this](Transaction& t) { SingleFileServe(t); });
  AddAction("MultiFileServe", [this](Transaction& t) { MultiFileServe(t); });
}

Error StaticController::patchStaticFile(std::string_view name, std::string& path) const {
  // Rooted first, then joined to each directory as text: an absolute name stays below the directory.
  return utils::SearchFile(rooted(name), dirs_, path);
}

std::string loginLocation(std::string_view requestPath) {
  // Cleaning drops a trailing slash, so the raw path decides: "/a/b/" keeps its last part and
  // gives "/a/b/login.html", "/a/b" is cut to "/a/" and gives "/a/login.html". As c starts with a
  // single slash, a browser does not take "//host" for another host.
  std::string c = rooted(requestPath);
  if (!(requestPath.empty() || requestPath.back() == '/')) c.resize(c.rfind('/') + 1);
  if (c.back() != '/') c += '/';
  return c + "login.html";
}

void StaticController::IndexServe(Transaction& t) { t.Redirect(302, loginLocation(t.Input.URL())); }

void StaticController::SingleFileServe(Transaction& t) {
  const std::string& method = t.Input.Method();
  if (method != "GET" && method != "HEAD") return;
  const std::string& reqPath = t.Input.URL();
  // Tested on the raw path, because the cleaning in patchStaticFile would remove the ".." parts
  // first.
  if (utils::IsDirectoryTraversal(reqPath)) t.Abort(403);
  std::string path;
  if (auto err = patchStaticFile(reqPath, path)) {
    record("Debug", "find file=%s error=%s", anon(rooted(reqPath)), anon(err));
    return;
  }
  // Without blocking: a pipe or device is refused below, never waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    record("Error", "open file=%s error=%s", anon(path), anon(osError("open", path)));
    utils::AnomalyStatics("staticfile", 2);
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Asked of the descriptor, not the path, so size and type belong to the opened file even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    record("Error", "stat file=%s error=%s", anon(path), anon(osError("stat", path)));
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  t.Output.SetHeader("Cache-Control", "no-cache");
  t.Output.SetSecurityHeader();
  if (S_ISREG(st.st_mode)) t.Output.SetHeader("Content-Type", sniffType(fd, path));
  t.Output.Started = true;
  http::ServeContent(t.Output.Guarded(), *t.Input.HttpRequest, fd, st, path);
}

std::optional<std::vector<std::string_view>> multiFileNames(std::string_view q) {
  static constexpr std::string_view kSep = "&file=";
  size_t at = q.find(kSep);
  // The ampersand is part of the separator, so a query that begins with "file=a.js" alone has no
  // names.
  if (at == std::string_view::npos) return std::nullopt;
  // The names are views into q, not decoded, and valid only as long as the query text. Another
  // parameter stays in the name: "&file=a.js&v=2" gives "a.js&v=2".
  std::vector<std::string_view> names;
  q.remove_prefix(at + kSep.size());
  for (;;) {
    // After "v=1&file=" is dropped from "v=1&file=a.js&file=b.js", next is 4 and gives "a.js"; the
    // second round finds no separator and takes the rest, "b.js".
    size_t next = q.find(kSep);
    std::string_view name = q.substr(0, next);
    if (!name.empty()) names.push_back(name);
    if (next == std::string_view::npos) break;
    q.remove_prefix(next + kSep.size());
  }
  return names;
}

void StaticController::MultiFileServe(Transaction& t) {
  common::rt::WillBlock();
  // A request waits up to one second for a permit. This and the aborts below rely on Abort not
  // returning: permit and *names are used right after.
  if (!multiFileSemaphore_.TryAcquire(common::rt::Seconds(1))) t.Abort(500);
  PermitGuard permit{multiFileSemaphore_};
  auto names = multiFileNames(t.Input.HttpRequest->RawQuery);
  if (!names) t.Abort(500);
  // Every name is checked before a byte is sent.
  for (std::string_view n : *names) {
    if (utils::IsDirectoryTraversal(n)) t.Abort(403);
  }
  std::vector<std::string> paths;
  paths.reserve(names->size());
  // A file that is not found is left out, and the others keep the order of the query.
  for (std::string_view n : *names) {
    std::string path;
    if (auto err = patchStaticFile(n, path)) {
      record("Debug", "find file=%s error=%s", anon(rooted(n)), anon(err));
      continue;
    }
    paths.push_back(std::move(path));
  }
  t.Output.SetHeader("Cache-Control", "no-cache");
  t.Output.SetHeader("Content-Type", "text/javascript; charset=utf-8");
  // The files go out one after another as they are read; none is held whole.
  Error err = t.Output.WriteCompressStream([&](const ziv::core::context::Response::Emit& emit) -> Error {
    for (const auto& path : paths) {
      // Tells a file that failed before its first piece, which is skipped without a trace in the
      // output, from one that broke off midway, which still gets its line break.
      bool sent = false;
      Error sendErr;
      Error readErr;
      int64_t n = utils::ReadFile(
          [&](std::string_view data, Error& e) {
            if (auto w = emit(data)) {
              // Kept apart from readErr: a failed output ends the whole stream, a failed read just
              // this file.
              sendErr = e = w;
              return false;
            }
            sent = true;
            return true;
          },
          path, nullptr, readErr);
      if (sendErr) return sendErr;
      if (n < 0) {
        record("Error", "read file=%s error=%s", anon(path), anon(readErr ? readErr : Error("is a directory")));
        utils::AnomalyStatics("staticfile", 2);
        if (!sent) continue;
      }
      // Without the break, a script ending in a "//" comment and no newline would swallow the
      // first line of the next.
      if (auto e = emit("\r\n")) return e;
    }
    return Error();
  });
  // Output may already have gone out, so the failure is logged and not turned into an error
  // status.
  if (err) {
    record("Error", "output files error=%s", anon(err));
    utils::AnomalyStatics("staticfile", 3);
  }
}

ziv::Error StaticFileService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) {
  if (!conf) {
    return ziv::Error("the staticfile service config is nil");
  }
  auto* c = dynamic_cast<StaticFileServiceConfig*>(conf);
  if (!c) {
    return ziv::Error("the staticfile service config format error");
  }
  g_staticDir.store(std::make_shared<const std::string>(c->StaticDir));
  // The override directory comes first, so a file there hides the one of the same name in
  // StaticDir.
  auto controller = std::make_shared<StaticController>(std::vector<std::string>{kPageOverrideDir, c->StaticDir},
                                                       c->LockLimit);
  std::vector<std::pair<const std::vector<std::string>*, const char*>> lists = {
      {&c->IndexPathList, "get:IndexServe"},
      {&c->StaticFileList, "get:SingleFileServe"},
      {&c->MultiFilePathList, "get:MultiFileServe"}};
  for (const auto& [paths, mapping] : lists) {
    for (const auto& p : *paths) {
      // The first route refused ends Start, before the flash is read and app_ is set.
      if (auto err = app.Router(p, controller, {mapping})) return err;
    }
  }
  oemInit(c->StaticDir);
  app_ = &app;
  return {};
}

}  // namespace service::staticfile
