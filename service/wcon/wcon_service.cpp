/*
 * Turns browser requests into traffic on console channels: a POST opens a channel, sends input to
 * it or closes it, and a GET takes one waiting piece of output and returns it behind a status
 * character. Requests find their channel in a process-wide table keyed by session identifier plus
 * timeFlag, so a page has to connect before it submits or polls. Parameters are checked first, and
 * the handlers work from the parsed record. Idle lines are closed by the sweep that a later
 * connect runs. Start has to store the line limit beforehand, because the initial zero admits no
 * line.
 */
#include "service/wcon/wcon_service.h"

#include <re2/re2.h>

#include <mutex>

#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "common/rt/text.h"
#include "common/tolvutils/ctx_values.h"
#include "common/vars/vars.h"
#include "common/vsys/vsys.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/anomaly.h"
#include "ziv/core/utils/utils.h"

namespace service::wcon {

namespace logs = ziv::core::logs;
namespace fex = common::fex;
using ziv::core::utils::AnomalyStatics;

namespace {

constexpr const char* kStat = "WCON";
constexpr size_t kMaxCmdLength = 1048576;

std::atomic<int64_t> g_maxConsoleLines{0};

// Process-wide: line creation (limit, channel, insertion) and sweeps, one at a time each.
std::mutex& createLock() {
  // Allocated once and never freed, so a thread still running at process exit does not meet a
  // destroyed mutex.
  static auto* m = new std::mutex;
  return *m;
}
std::mutex& sweepLock() {
  static auto* m = new std::mutex;
  return *m;
}

// Differences of these stamps are compared with whole seconds in sweepLines.
int64_t now() { return common::vars::GetTimeStamp(); }

std::string masked(const std::string& key) { return ziv::core::utils::Anonymize(key); }

}  // namespace

// ---- the table ----

bool lineConnectionManager::add(const std::string& key, const linePtr& line) {
  std::unique_lock lk(lock_);
  return lineResource_.emplace(key, line).second;
}

linePtr lineConnectionManager::get(const std::string& key) {
  // The returned pointer shares ownership, so the line stays valid for the caller even if another
  // request removes it from the table.
  std::shared_lock lk(lock_);
  auto it = lineResource_.find(key);
  return it == lineResource_.end() ? nullptr : it->second;
}

void lineConnectionManager::del(const std::string& key) {
  std::unique_lock lk(lock_);
  lineResource_.erase(key);
}

bool lineConnectionManager::delIf(const std::string& key, const linePtr& line) {
  std::unique_lock lk(lock_);
  // The pointer is compared as well as the key: since the caller's lookup another request may have
  // put a new line under the same key, and that one must stay.
  auto it = lineResource_.find(key);
  if (it == lineResource_.end() || it->second != line) return false;
  lineResource_.erase(it);
  return true;
}

std::vector<linePtr> lineConnectionManager::snapshot() {
  // Copies the pointers so that sweepLines can call delIf while iterating; doing that under this
  // shared lock would block on the exclusive one.
  std::shared_lock lk(lock_);
  std::vector<linePtr> out;
  out.reserve(lineResource_.size());
  for (const auto& [k, l] : lineResource_) out.push_back(l);
  return out;
}

size_t lineConnectionManager::size() {
  std::shared_lock lk(lock_);
  return lineResource_.size();
}

lineConnectionManager& lineTable() {
  static auto* t = new lineConnectionManager;
  return *t;
}

// ---- output ----

namespace {

const std::vector<std::unique_ptr<RE2>>& consolePromptPattern() {
  static const auto* p = [] {
    auto* v = new std::vector<std::unique_ptr<RE2>>;
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);  // device text as bytes: "." takes any byte but a line feed
    o.set_log_errors(false);
    // "$" matches only at the very end and "." stops at a line feed, so both brackets must be on
    // the last line: "[sim]" matches, "<sim>\r\n" and "<a\nb>" do not.
    for (const char* re : {"<.*>$", R"(\[.*]$)"}) v->push_back(std::make_unique<RE2>(re, o));
    return v;
  }();
  return *p;
}

constexpr std::string_view kBannerPrompt =
    "If you want to enter more than this, use banner file instead.Input banner text, and quit with the character";
constexpr std::string_view kInteractivePrompts[] = {
    "password:", "Password:", "please enter the password", "[Y/N]", "[y/n]", "Input the bits in the modulus",
    "Username:", "User(",     "---- More ----",            "CTRL+K", "[Yes/All/No/Cancel]", kBannerPrompt,
};
constexpr std::string_view kLocked = "Info: The terminal is locked.";

bool containsAny(std::string_view text, std::initializer_list<std::string_view> list) {
  for (auto s : list)
    if (text.find(s) != std::string_view::npos) return true;
  return false;
}

}  // namespace

bool endsAtPrompt(std::string_view text) {
  for (const auto& re : consolePromptPattern())
    if (RE2::PartialMatch(text, *re)) return true;
  return false;
}

std::string classifyOutput(lineConnection& line, const std::string& text) {
  // The prompt test comes first because a text can satisfy both rules: "Password: <sim>" holds a
  // question but ends at a prompt, so it is answered with "0".
  if (endsAtPrompt(text)) {
    line.recvFinish.store(true);
    line.onBannerText.store(false);
    return "0" + text;
  }
  bool interactive = false;
  for (auto p : kInteractivePrompts) interactive = interactive || text.find(p) != std::string::npos;
  if (interactive) {
    line.recvFinish.store(true);
    // Any question other than the banner one clears the flag.
    line.onBannerText.store(containsAny(text, {kBannerPrompt}));
    return "1" + text;
  }
  // "timeout" has to be the whole text, while the lock notice may stand anywhere in it.
  // onBannerText keeps its value here.
  if (text == "timeout" || text.find(kLocked) != std::string::npos) {
    line.recvFinish.store(true);
    return "1" + text;
  }
  // Output that is still running changes neither flag, so recvFinish keeps what the last prompt,
  // question or single key left in it.
  return "5" + text;
}

// ---- lines ----

int64_t lineIdleSeconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(common::rt::Seconds(30)).count();
  // At least one, since with zero the sweep would close a line that was stamped in the same
  // second.
  return s > 0 ? s : 1;
}

namespace {

void closeLine(const linePtr& l) {
  if (l->conn && !l->conn->IsClosed()) l->conn->CloseConnManual();
}

// deleteLineConnect
void deleteLine(const linePtr& l) {
  // Works for a line that is already closed too: closeLine then does nothing and only the table
  // entry goes.
  closeLine(l);
  (void)lineTable().delIf(l->key, l);
}

// getLineConnect: a line whose channel is open; a dead one is removed.
linePtr liveLine(const std::string& key) {
  linePtr l = lineTable().get(key);
  if (!l) return nullptr;
  if (!l->alive()) {
    (void)lineTable().delIf(key, l);
    return nullptr;
  }
  return l;
}

}  // namespace

void sweepLines(int64_t t) {
  std::lock_guard<std::mutex> lk(sweepLock());
  // With an idle time of 30 and a last update at 100, a line survives a sweep at 129 and is closed
  // at 130. Polls and submitted commands renew the stamp, so a page that keeps polling keeps its
  // line.
  const int64_t idle = lineIdleSeconds();
  for (const linePtr& l : lineTable().snapshot()) {
    if (!l->alive()) {
      logs::Debug("[webconsole]the conn was closed, key=%s", masked(l->key));
      (void)lineTable().delIf(l->key, l);
    } else if (t - l->lastUpdate.load() >= idle) {
      logs::Debug("[webconsole]the conn was timeout, key=%s", masked(l->key));
      deleteLine(l);
    }
  }
}

std::string createLineConnect(const std::string& key, int64_t maxLines, const lineOpener& o, linePtr& out) {
  // Held while the channel is opened, so that checking the key, reading the count and adding the
  // line form one step. Otherwise two connects could both see one free place and both open a
  // channel.
  std::lock_guard<std::mutex> lk(createLock());
  // A connect of the same page that was faster holds the key now: this one opens nothing.
  if (liveLine(key)) return std::string(kAlreadyConnected);
  int64_t open = 0;
  if (!o.openCount(open)) {
    AnomalyStatics(kStat, 8);
    return std::string(kConnectionFailed);
  }
  // The count is that of the pool, not of the table, and is read before opening: with a limit of
  // 2, a count of 1 admits the line and a count of 2 refuses it.
  if (open >= maxLines) {
    logs::Debug("[webConsole]over connect limit, curr total=%d", open);
    return std::string(kTooManyConnections);
  }
  fex::ConnPtr conn;
  if (auto err = o.get(conn)) {
    logs::Error("[webConsole]failure to get conn, err=%s", err);
    AnomalyStatics(kStat, 9);
    return std::string(kConnectionFailed);
  }
  // The record is filled completely before it enters the table, because a poll can find it from
  // that moment on.
  auto l = std::make_shared<lineConnection>();
  l->conn = std::move(conn);
  l->key = key;
  l->lastUpdate.store(now());
  l->recvFinish.store(true);
  if (!lineTable().add(key, l)) {  // a dead line of the key: it gives way
    lineTable().del(key);
    (void)lineTable().add(key, l);
  }
  out = std::move(l);
  return "";
}

// ---- requests ----

namespace {

struct wconRequest {
  Transaction* t = nullptr;
  std::string method;
  std::string cmd, act, vsys, timeFlag, disconnected, language;
  uint16_t vsysId = 0;
  std::string key;
};

// A validation failure: its text, and the exit point counted (-1: none).
struct invalid {
  std::string text;
  int point = -1;
};

bool parseParam(Transaction& t, wconRequest& r, invalid& bad) {
  r.t = &t;
  r.method = t.Input.Method();
  r.act = t.GetForm("act");
  r.vsys = t.GetForm("vsys");
  r.timeFlag = t.GetForm("timeFlag");
  r.cmd = t.GetForm("cmd");
  r.disconnected = t.GetForm("disconnected");
  r.language = t.GetForm("language");
  const std::string sid = t.GetSession() ? t.GetSession()->SessionID() : std::string();
  // timeFlag tells the pages of one session apart: session "abc" with timeFlag "17" gives "abc17".
  r.key = sid + r.timeFlag;

  // Each failing check fills bad and yields false through the comma operator, so the first failure
  // decides the text and the counted point. On false the record must not be used, as vsysId may
  // not be set yet.
  if (r.cmd.size() > kMaxCmdLength) return bad = {"invalid cmd length", 1}, false;
  if (sid.empty() || r.timeFlag.empty()) return bad = {"empty sessionId or timeFlag", 1}, false;
  if (r.vsys.empty()) return bad = {"failure to get vsys from req", 2}, false;
  if (common::vsys::GetVsysIdByVsysName(r.vsys, r.vsysId)) return bad = {"without vsysId, vsys=" + r.vsys, 3}, false;
  std::string sessionVsys;
  if (common::tolvutils::GetValFromCtx(&t, "vsysName", &sessionVsys)) return bad = {"failure to get vsys from session"}, false;
  // A session in "public" may name any existing vsys; other sessions may name only their own.
  if (sessionVsys != "public" && r.vsys != sessionVsys) return bad = {"invalid vsys", 4}, false;
  int64_t lang = 0;
  if (!common::rt::ParseInt(r.language, lang)) return bad = {"invalid language", 5}, false;
  if (lang != 0 && lang != 1) return bad = {"invalid language", 6}, false;
  const std::string sessionLang = common::tolvutils::GetLangFromCtx(&t);
  // "zh_CN" goes with 1 and "en" with 0; for any other session language both numbers pass.
  if ((sessionLang == "zh_CN" && lang != 1) || (sessionLang == "en" && lang != 0)) return bad = {"invalid language"}, false;
  // An empty act is accepted because a GET carries none and a POST may give disconnected instead.
  if (!r.act.empty() && r.act != "connect" && r.act != "disconnect" && r.act != "cmdsub") return bad = {"invalid act", 7}, false;
  return true;
}

// receiveLoginInfo: the texts of the channel until one ends at a prompt, at most 30 s.
std::string receiveLoginInfo(const fex::ConnPtr& conn) {
  std::string joined;
  // Fixed once before the loop, so it bounds the whole login and not each message.
  const auto deadline = std::chrono::steady_clock::now() + common::rt::Seconds(30);
  for (;;) {
    auto v = conn->Receiver->RecvUntil(deadline);
    if (!v) {
      if (conn->Receiver->Closed()) logs::Error("[webconsole]conn receiver was closed");
      else logs::Warn("[webconsole]receive login info timeout");
      break;
    }
    if (!v->IsText()) {
      logs::Warn("[webconsole]receive unexpected msg=%v", v->Describe());
      continue;
    }
    // The device may print the word "close" itself, so the text counts as a notice only when the
    // channel is closed as well.
    if (v->IsText("close") && conn->IsClosed()) {  // the close notice of a channel that ended
      logs::Error("[webconsole]conn receiver was closed");
      break;
    }
    joined += v->Str();
    if (endsAtPrompt(v->Str())) break;
  }
  return joined;
}

std::string doConnect(wconRequest& r) {
  if (liveLine(r.key)) return std::string(kAlreadyConnected);
  // Runs before the limit is checked, so that places held by idle lines can be given back first.
  sweepLines(now());
  Transaction* t = r.t;
  const uint32_t vpn = r.vsysId;
  lineOpener o{
      [](int64_t& open) {
        fex::ConnPool* p = fex::GetPool(fex::WebConsole);
        if (!p) return false;
        open = p->OpenCount();
        return true;
      },
      [t, vpn](fex::ConnPtr& out) {
        fex::ConnOption opt;
        opt.Ctx = t;
        opt.VpnId = vpn;
        return fex::GetConnManual(fex::WebConsole, opt, out);
      },
  };
  linePtr l;
  std::string failed = createLineConnect(r.key, g_maxConsoleLines.load(), o, l);
  if (!failed.empty()) {
    if (failed != kAlreadyConnected) logs::Error("[webconsole]create fex connection failed,error=%s", failed);
    return failed;
  }
  std::string login = receiveLoginInfo(l->conn);
  // Puts the collected login text back into the receiver as one piece, so that a following poll
  // returns it with its status character.
  if (!login.empty()) (void)l->conn->Receiver->TrySend(fex::Value::Text(std::move(login)));
  return std::string(kConnected);
}

std::string doSubmitCmd(wconRequest& r) {
  // Answered without looking up the line, so an empty command does not renew its time stamp.
  if (r.cmd.empty()) return "0";
  linePtr l = liveLine(r.key);
  if (!l) {
    logs::Warn("[webconsole]without conn, key=%s", masked(r.key));
    AnomalyStatics(kStat, 10);
    return std::string(kConnectionLost);
  }
  // Only these single keys reset the flags; "display version\r" does not. The reset precedes the
  // send, since a poll could otherwise record the reply first and have its flags wiped.
  if (r.cmd == "\r" || r.cmd == "\t" || r.cmd == "?") {
    l->recvTheFirst.store(false);
    l->recvFinish.store(false);
  }
  Error err = l->conn->SendAsync(r.cmd);
  // One retry; a second failure closes and removes the line, and the page has to connect again.
  if (err) err = l->conn->SendAsync(r.cmd);
  if (err) {
    logs::Error("[webconsole]failure to send, key=%s, err=%s", masked(r.key), err);
    AnomalyStatics(kStat, 12);
    deleteLine(l);
    return std::string(kConnectionLost);
  }
  l->lastUpdate.store(now());
  return "0";
}

std::string doDisconnect(wconRequest& r) {
  linePtr l = lineTable().get(r.key);
  if (!l) {
    logs::Debug("[webconsole]without conn, key=%s", masked(r.key));
  } else {
    deleteLine(l);
  }
  return std::string(kConnectionLost);
}

std::string postEntry(wconRequest& r) {
  // A non-empty disconnected overrides act, so a request with act=connect and disconnected set
  // closes the line.
  std::string act = r.disconnected.empty() ? r.act : "disconnect";
  if (act == "connect") return doConnect(r);
  if (act == "cmdsub") return doSubmitCmd(r);
  if (act == "disconnect") return doDisconnect(r);
  return "";
}

std::string getEntry(wconRequest& r) {
  linePtr l = lineTable().get(r.key);
  if (!l) {
    logs::Warn("[webconsole]without conn, key=%s", masked(r.key));
    return std::string(kConnectionLost);
  }
  if (!l->alive()) {
    (void)lineTable().delIf(r.key, l);
    return "2";
  }
  l->lastUpdate.store(now());
  auto v = l->conn->Receiver->RecvFor(common::rt::Millis(10));
  if (!v && !l->conn->Receiver->Closed()) {
    if (!l->recvTheFirst.load()) return "0";
    if (l->recvFinish.load() || l->onBannerText.load()) return "1";
    return "4";
  }
  if (!v) {
    logs::Error("[webconsole]receiver was closed");
    deleteLine(l);
    return std::string(kConnectionLost);
  }
  if (v->IsText("close") && l->conn->IsClosed()) {  // the close notice: the channel ended
    (void)lineTable().delIf(r.key, l);
    return "2";
  }
  l->recvTheFirst.store(true);
  std::string text;
  // A message that is not text leaves the string empty, so the page receives a bare "5" and goes
  // on polling.
  if (v->IsText()) {
    text = v->TakeStr();
  } else {
    logs::Warn("[webconsole]invalid msg");
  }
  return classifyOutput(*l, text);
}

void writeAnswer(Transaction& t, int status, std::string_view body) {
  t.Output.SetHeader("Content-Type", "text/plain; charset=utf-8");
  if (status) t.WriteHeader(status);
  if (auto err = t.Output.WriteBody(body)) logs::Error("[webconsole]failure to write resp, err=%s", err);
}

}  // namespace

WconController::WconController() {
  AddAction("WConServer", [this](Transaction& t) { WConServer(t); });
}

void WconController::WConServer(Transaction& t) {
  // Comes before the handlers because they wait: a connect for the login text, a poll for output.
  common::rt::WillBlock();
  int status = 0;
  // A session that has not completed its login is no console user.
  if (!t.GetSession() || common::tolvutils::GetValFromCtx(&t, "loginStatus", &status) || status != 1) t.Abort(501);
  wconRequest r;
  invalid bad;
  if (!parseParam(t, r, bad)) {
    logs::Error("[webconsole]parse err=%s", bad.text);
    if (bad.point >= 0) AnomalyStatics(kStat, bad.point);
    return writeAnswer(t, 400, bad.text);
  }
  std::string answer;
  if (r.method == "POST") answer = postEntry(r);
  else if (r.method == "GET") answer = getEntry(r);
  // Failures of the console travel in the body's first character without an explicit error status;
  // only rejected parameters get 400. A method other than POST or GET gets an empty body.
  writeAnswer(t, 0, answer);
}

// ---- service ----

WconServiceConfig& ProcessWconServiceConfig() {
  static auto* r = new WconServiceConfig;
  return *r;
}

ziv::Error WconService::Start(ziv::core::config::ConfigRecord* conf, ziv::Application& app) {
  logs::Debug("[webconsole]service start");
  if (!conf) return ziv::Error("[webconsole]config is nil");
  auto* c = dynamic_cast<WconServiceConfig*>(conf);
  if (!c) return ziv::Error("[webconsole]config format error ");
  auto controller = std::make_shared<WconController>();
  for (const auto& p : c->WconURLList) (void)app.Router(p, controller, {"post,get:WConServer"});
  app_ = &app;
  (void)lineTable();
  g_maxConsoleLines.store(c->WconMaxLineNum);
  // initFexWebConsole
  if (auto err = fex::InitByDefault(fex::WebConsole)) {
    // A pool that already exists is accepted and used as it is; any other error makes the start
    // fail.
    if (!err.Is(fex::ErrPoolInitialized())) {
      logs::Error("[webconsole]failure to create fex pool, err=%s", err);
      return err;
    }
    logs::Debug("[webconsole]%s", fex::AsErrno(err)->ErrorMsg);
  }
  return {};
}

}  // namespace service::wcon
