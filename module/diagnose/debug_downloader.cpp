#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <cctype>

#include "common/rpc/rights.h"
#include "common/rt/duration.h"
#include "common/tolvutils/semaphore.h"
#include "module/diagnose/diagnose.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"

namespace module::diagnose {

namespace logs = ziv::core::logs;

namespace {

common::tolvutils::Semaphore& bigFileSlots() {
  static auto* s = new common::tolvutils::Semaphore(2);
  return *s;
}
common::tolvutils::Semaphore& normalFileSlots() {
  static auto* s = new common::tolvutils::Semaphore(2);
  return *s;
}

// The longest wait for a big slot.
common::rt::Duration SlotWait() { return common::rt::Seconds(600); }

// Gives the slot back however the serving ends, once the answer has gone out (or cannot any more).
struct SlotHold {
  Transaction& t;
  common::tolvutils::Semaphore* s;
  ~SlotHold() {
    t.Output.AfterAnswer([s = s] { s->Release(); });
  }
};

std::string LastElement(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

common::rt::Error DebugDownloader::CompletePath(Transaction&, const std::string& reqPath, std::string& path) {
  if (reqPath == kDiagInfoName) {
    path = std::string(kDiagInfoDir) + "/" + kDiagInfoName;
    return {};
  }
  return getCompletePath(reqPath, path);
}

common::rt::Error DebugDownloader::Authentication(Transaction& t, const std::string&) {
  if (!common::rpc::HasRpcPermission(&t, "directDownloadDebugLog") || !common::rpc::CheckMustLevel3(&t))
    return common::rt::Error("rpc has no authentication");
  return {};
}

common::rt::Error DebugDownloader::Download(Transaction& t, const std::string& path) {
  // 1. The file, opened beneath its root: a link leading out of it is as missing as a missing file.
  //    Opened without waiting (a FIFO would wait for a writer) and served only when it is a regular
  //    file: anything else is as missing as a missing file too.
  BoundedPath bounded;
  Fd file;
  if (boundOfRealPath(path, bounded)) file = Fd(OpenBounded(bounded, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  else errno = ENOENT;
  struct stat st {};
  bool regular = file && ::fstat(file.get(), &st) == 0;
  if (regular && !S_ISREG(st.st_mode)) {
    regular = false;
    errno = ENOENT;
  }
  if (!regular) {
    const int e = errno == EXDEV || errno == ELOOP ? ENOENT : errno;
    std::string why = ::strerror(e);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return common::rt::Error("stat " + path + ": " + why);
  }
  // 2. A slot by size.
  common::tolvutils::Semaphore* slot = nullptr;
  if (st.st_size > kBigFileSize) {
    if (bigFileSlots().TryAcquire(SlotWait())) slot = &bigFileSlots();
  } else if (normalFileSlots().Acquire()) {
    slot = &normalFileSlots();
  } else if (bigFileSlots().TryAcquire(SlotWait())) {
    slot = &bigFileSlots();
  }
  if (!slot) {
    logs::Warn("[logFetch]flow limit");
    t.Abort(503);
  }
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  {
    SlotHold hold{t, slot};
    // 3. Served under its own name.
    t.Output.DownloadContent(file.get(), st, path, LastElement(path));
  }
  // 4. Off the queue when it was the session's head.
  downloadFinishCallback(&t, path);
  return {};
}

}  // namespace module::diagnose
