// The display-command fetcher (CmdFetchData): permits by command group, a command-line channel per run,
// the streamed output with its result line, and the stop of a run by its cmdId.
#include "service/wrpc/display.h"

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "common/fex/fex.h"
#include "common/rpc/output.h"
#include "common/rt/go.h"
#include "common/rt/text.h"
#include "common/tolvutils/ctx_values.h"
#include "common/vars/vars.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"

namespace service::wrpc {

namespace logs = ziv::core::logs;
namespace json = boost::json;
namespace fex = common::fex;
using common::rt::Duration;
using common::rt::Seconds;

// ---- the request ----

Error buildDisplayCmd(std::string_view body, DisplayCmd& out) {
  out = {};
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return Error(ec.message());
  if (!v.is_object()) return Error("json: the body is not a DisplayCmd object");
  std::pair<const char*, std::string*> fields[] = {
      {"cmd", &out.Cmd}, {"view", &out.View}, {"cmdid", &out.CmdId}, {"operation", &out.Operation}};
  for (const auto& m : v.as_object()) {
    const std::string key = common::rt::ToLower(m.key());
    for (auto& [name, field] : fields) {
      if (key != name) continue;
      if (m.value().is_null()) break;
      if (!m.value().is_string()) {
        out = {};
        return Error("json: cannot unmarshal " + std::string(json::to_string(m.value().kind())) +
                     " into the text field " + std::string(m.key()));
      }
      *field = m.value().as_string();
      break;
    }
  }
  return {};
}

bool checkOperation(const DisplayCmd& d) {
  const bool noId = common::rt::TrimSpace(d.CmdId).empty();
  const bool noOp = common::rt::TrimSpace(d.Operation).empty();
  if (noId && noOp) return true;
  if (noId || noOp) return false;
  return d.Operation == "start" || d.Operation == "stop";
}

bool validDisplayCmd(const DisplayCmd& d) {
  // The fetcher sends one command with its own line feed: another line would run unasked.
  return !common::rt::TrimSpace(d.Cmd).empty() && !common::rt::HasLineBreak(d.Cmd) && checkOperation(d);
}

// ---- command groups ----

namespace {

struct group {
  std::string_view prefix;  // empty: the default entry
  const char* name;
  int permits;
  double waitSeconds;
  double recvSeconds;
};
constexpr group kGroups[] = {
    {"display diagnostic-information", "display diagnostic-information", 1, 0, 600},
    {"display configuration changes file", "display configuration changes file", 3, 15, 1800},
    {"", "default", 10, 15, 600},
};

common::tolvutils::Semaphore& groupSemaphore(size_t i) {
  static auto* s = new common::tolvutils::Semaphore*[3]{new common::tolvutils::Semaphore(kGroups[0].permits),
                                                        new common::tolvutils::Semaphore(kGroups[1].permits),
                                                        new common::tolvutils::Semaphore(kGroups[2].permits)};
  return *s[i];
}

size_t groupOf(std::string_view cmd) {
  for (size_t i = 0; i + 1 < std::size(kGroups); ++i)
    if (cmd.starts_with(kGroups[i].prefix)) return i;
  return std::size(kGroups) - 1;
}

}  // namespace

displaySemaphore getSemaphoreByCmd(std::string_view cmd) {
  const size_t i = groupOf(cmd);
  return {kGroups[i].name, groupSemaphore(i), Seconds(kGroups[i].waitSeconds)};
}

Duration getRecvTimeoutByCmd(std::string_view cmd) { return Seconds(kGroups[groupOf(cmd)].recvSeconds); }

// ---- running commands ----

namespace {

struct runningTable {
  std::mutex mu;
  std::map<std::string, execCmdPtr> runs;
};
runningTable& running() {
  static auto* t = new runningTable;
  return *t;
}

std::atomic<int64_t (*)()> g_clock{nullptr};
std::atomic<void (*)(int64_t)> g_sleep{nullptr};

int64_t clockNow() {
  auto c = g_clock.load();
  return c ? c() : common::vars::GetTimeStamp();
}

void sleepSeconds(int64_t s) {
  if (auto f = g_sleep.load()) return f(s);
  common::rt::WillBlock();
  std::this_thread::sleep_for(std::chrono::seconds(s));
}

// Removes the entry of key when it is e.
bool eraseIf(const std::string& key, const execCmdPtr& e) {
  auto& t = running();
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.runs.find(key);
  if (it == t.runs.end() || it->second != e) return false;
  t.runs.erase(it);
  return true;
}

}  // namespace

namespace detail {
void SetDisplayClock(int64_t (*clock)()) { g_clock.store(clock); }
void SetDisplaySleep(void (*sleep)(int64_t)) { g_sleep.store(sleep); }
}  // namespace detail

void execCmdRecord(const std::string& key, const execCmdPtr& e) {
  e->begin = clockNow();
  auto& t = running();
  std::lock_guard<std::mutex> lk(t.mu);
  t.runs[key] = e;
}

execCmdPtr findExecCmd(const std::string& key) {
  auto& t = running();
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.runs.find(key);
  return it == t.runs.end() ? nullptr : it->second;
}

size_t runningDisplayCount() {
  auto& t = running();
  std::lock_guard<std::mutex> lk(t.mu);
  return t.runs.size();
}

void execCmdFinish(const std::string& key, const execCmdPtr& e) {
  // The end is offered to a stop that holds this run, whether it waits already or not yet; a second
  // stop of the same run finds the queue closed.
  (void)e->controller.TrySend(0);
  e->controller.Close();
  if (!eraseIf(key, e)) logs::Info("[display]without cmd, cmdId=%s", e->cmdId);
}

CancelResult doCancelOperation(const std::string& key, const std::string& cmdId) {
  logs::Info("[display]begin to cancel, cmdId=%s", cmdId);
  execCmdPtr e = findExecCmd(key);
  if (!e) {
    logs::Warn("[display]without cmd, cmdId=%s", cmdId);
    return CancelResult::kMissing;
  }
  // A channel closed right after its command was sent can leave the command line busy: an early stop
  // waits as long as the command has run.
  const int64_t passed = clockNow() - e->begin;
  if (passed < 3) {
    logs::Warn("[display]cancel too fast, wait %d", passed);
    if (passed > 0) sleepSeconds(passed);
  }
  if (e->close) e->close();
  CancelResult r;
  auto v = e->controller.RecvFor(Seconds(15));
  if (v) {
    logs::Info("[display]canceled cmdId=%s", cmdId);
    r = CancelResult::kCanceled;
  } else if (e->controller.Closed()) {
    logs::Info("[display]invalid channel, cmdId=%s", cmdId);
    r = CancelResult::kClosed;
  } else {
    logs::Warn("[display]canceled timeout cmdId=%s", cmdId);
    r = CancelResult::kTimeout;
  }
  (void)eraseIf(key, e);
  return r;
}

// ---- the action ----

namespace {

const Error& ErrInvalidInput() {
  static const Error e("invalid input");
  return e;
}
const Error& ErrVsysId() {
  static const Error e("failure to get vsys id");
  return e;
}
const Error& ErrNotLoggedIn() {
  static const Error e("session is not logged in");
  return e;
}

// The error reply: a channel error 572 with its message, another 571 with its text. Once the stream
// has begun the status is sent: the text ends the body instead.
void respError(Transaction& t, const Error& err) {
  const fex::Errno* n = fex::AsErrno(err);
  const std::string text = n ? n->ErrorMsg : err.Text();
  if (t.Output.Started) {
    if (auto werr = common::rpc::WriteAndFlush(&t, text)) logs::Warn("[display]failure to write chunked, err=%s", werr);
    return;
  }
  t.WriteHeader(n ? 572 : 571);
  (void)t.Output.WriteBody(text);
}

void writeChunkedResult(Transaction& t, int code) {
  std::string line = "\n";
  line += std::to_string(code);
  if (auto err = common::rpc::WriteAndFlush(&t, line))
    logs::Warn("[display]failure to write chunked, err=%s", err);
}

void writeBody(Transaction& t, std::string_view body) { (void)t.Output.WriteBody(body); }

// Steps 6.2 to 6.4: the views, the command, the result line. An error the result codes do not know
// is returned.
Error sendCmd(Transaction& t, const fex::ConnPtr& conn, const DisplayCmd& d) {
  common::rpc::SetTransModeChunked(&t);
  const std::string_view view = common::rt::TrimSpace(d.View);
  if (!view.empty()) {
    std::string lines(view);
    for (char& ch : lines)
      if (ch == '/') ch = '\n';
    lines += '\n';
    fex::Value ignored;
    (void)conn->Send(lines, Duration::zero(), ignored);
  }
  fex::Value answer;
  Error err = conn->SendChunked(d.Cmd + "\n", getRecvTimeoutByCmd(d.Cmd), {&t, kDisplayChunkedLimit}, answer);
  // In a streamed exchange the end is the empty value: the channel layer's notices mean the command
  // was cut off (the library gave up, or the channel closed).
  if (!err && answer.IsText("timeout")) err = fex::ErrRecvTimeout();
  // A channel closed meanwhile (a stop, a logout, the service gone) ends the command as a channel gone.
  if ((!err && answer.IsText("close")) || err.Is(fex::ErrConnClosed())) err = fex::ErrChunkedUnexpected();
  if (!err) {
    writeChunkedResult(t, 0);
    return {};
  }
  if (auto code = fex::RstMapping(err)) {
    writeChunkedResult(t, *code);
    return {};
  }
  return err;
}

}  // namespace

void CmdFetchData(Transaction& t) {
  common::rt::WillBlock();
  int status = 0;
  if (!t.GetSession() || common::tolvutils::GetValFromCtx(&t, "loginStatus", &status) || status != 1) {
    logs::Warn("[display]session is not logged in");
    return respError(t, ErrNotLoggedIn());
  }
  DisplayCmd d;
  if (auto err = buildDisplayCmd(t.Input.RequestBody, d)) {
    logs::Error("[display]failure to parse json, err=%s", err);
    return respError(t, err);
  }
  logs::Debug("[display]cmd={Cmd:****** View:****** CmdId:%s Operation:%s}", d.CmdId, d.Operation);
  if (!validDisplayCmd(d)) return respError(t, ErrInvalidInput());
  const std::string key = t.GetSession()->SessionID() + d.CmdId;
  if (d.Operation == "stop") {
    (void)doCancelOperation(key, d.CmdId);
    return writeBody(t, "4");
  }
  // acquireSemaphore
  displaySemaphore sem = getSemaphoreByCmd(d.Cmd);
  logs::Info("[display]lockName=%s, available=%d", sem.name, sem.semaphore.Available());
  const bool stoppable = !d.CmdId.empty();
  if (!(stoppable ? sem.semaphore.Acquire() : sem.semaphore.TryAcquire(sem.timeout))) {
    logs::Warn("[display]flow limit");
    return writeBody(t, "3");
  }
  struct permit {
    common::tolvutils::Semaphore& s;
    ~permit() { s.Release(); }
  } held{sem.semaphore};

  // buildConnOption
  uint32_t vsys = 0;
  if (common::tolvutils::GetValFromCtx(&t, "vsysID", &vsys)) {
    logs::Error("[display]failure to get vsys id");
    return respError(t, ErrVsysId());
  }
  fex::ConnOption opt;
  opt.Ctx = &t;
  opt.VpnId = vsys;
  opt.AutoClose = true;
  fex::ConnPtr conn;
  if (auto err = fex::GetConnManual(fex::WebCLI, opt, conn)) return respError(t, err);

  execCmdPtr run;
  if (stoppable) {
    run = std::make_shared<execCmd>();
    run->cmdId = d.CmdId;
    run->close = [conn] { conn->CloseConnManual(); };
    execCmdRecord(key, run);
  }
  Error err;
  try {
    err = sendCmd(t, conn, d);
  } catch (...) {
    if (run) execCmdFinish(key, run);
    conn->CloseConnManual();
    throw;
  }
  if (err) respError(t, err);
  if (run) execCmdFinish(key, run);
  conn->CloseConnManual();
}

}  // namespace service::wrpc
