// The channel registry: channel table, channel indices, service sockets, the library's callbacks, the
// channel monitor and the logout clean-up.
#include <dirent.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <thread>
#include <unordered_map>

#include "common/fex/fex_glue.h"
#include "common/fex/internal.h"
#include "common/rt/snapshot.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/utils.h"

namespace common::fex {

namespace logs = ziv::core::logs;
using ziv::core::utils::Anonymize;

// Allocated once and never freed, so a library callback or thread still running at process exit
// finds a live mutex. It guards the index pool and the socket directory scan, and it is not
// recursive: a function called with it held must not take it again.
std::mutex& packageLock() {
  static auto* m = new std::mutex;
  return *m;
}

// ---- channel indices ----

namespace {

// Slot 0 is reserved, which leaves indices 1 to 1023. The index enters the channel id modulo 1024
// (1027 and 3 give the same id for one type), so a larger pool would hand out repeating ids.
constexpr uint32_t kIndexSlots = 1024;

// Guarded by packageLock. The cursor is where the next search starts, so a freshly released index
// is not handed out again at once while later slots are free.
struct IndexPool {
  std::array<bool, kIndexSlots> used{};
  uint32_t cursor = 1;
  IndexPool() { used[0] = true; }
};
IndexPool& indexPool() {
  static auto* p = new IndexPool;
  return *p;
}

}  // namespace

const Error& ErrNoIndexId() {
  static const Error e("failure to get indexId");
  return e;
}

// Searches circularly from the cursor, at most once round. With the cursor at 1024 after slot 1023
// was taken, the first probe is 1024 % 1024 = 0, which is reserved, and the search goes on at 1.
Error generateIndexId(uint32_t& out) {
  std::lock_guard<std::mutex> lk(packageLock());
  IndexPool& p = indexPool();
  for (uint32_t i = 0; i < kIndexSlots; ++i) {
    uint32_t slot = (p.cursor + i) % kIndexSlots;
    if (!p.used[slot]) {
      p.used[slot] = true;
      p.cursor = slot + 1;
      out = slot;
      return {};
    }
  }
  logs::Error("[fex]failure to get indexId");
  // A full pool is rebuilt from the channel table, which frees indices that no registered channel
  // holds. This call still fails; the rebuilt pool serves the next one.
  cleanIndexIdPool();
  return ErrNoIndexId();
}

void releaseIndex(uint32_t idx) {
  // Index 0 means that no index was assigned, and releasing it would open the reserved slot.
  if (idx == 0 || idx >= kIndexSlots) return;
  std::lock_guard<std::mutex> lk(packageLock());
  indexPool().used[idx] = false;
}

void Conn::releaseIndexId() {
  logs::Debug("[fex]release indexId=%d", channelId);
  releaseIndex(channelId);
}

// The caller holds packageLock, as generateIndexId does; taking it here would deadlock. The
// table's mutex is taken inside it through tableSnapshot, so code holding the table's mutex must
// not ask for packageLock.
void cleanIndexIdPool() {
  IndexPool& p = indexPool();
  p = IndexPool();
  for (const ConnPtr& c : tableSnapshot()) {
    if (c->channelId > 0 && c->channelId < kIndexSlots) p.used[c->channelId] = true;
  }
}

// ---- service sockets ----

namespace {

// The remembered paths are snapshots, so socketPath can read them without packageLock. An empty
// text means not found yet. The directory needs its trailing slash, because file names are
// appended directly.
struct SocketPaths {
  common::rt::Snapshot<std::string> dir{std::string("/mnt/tmpfs/fex/")};
  common::rt::Snapshot<std::string> netconf, cli;
};
SocketPaths& socketPaths() {
  static auto* s = new SocketPaths;
  return *s;
}

const Error& ErrEmptyDir() {
  static const Error e("empty dir");
  return e;
}

// Under the package lock.
Error scanSockets() {
  SocketPaths& s = socketPaths();
  const std::string dir = *s.dir.Load();
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // The text is built before logging, since a later call may change errno.
    Error err("open " + dir + ": " + std::strerror(errno));
    logs::Error("[fex]failure to open domain socket file");
    return err;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  if (names.empty()) {
    logs::Error("[fex]empty domain socket dir");
    return ErrEmptyDir();
  }
  // Directory order is unspecified, and the last match below wins. Sorting makes the choice
  // repeatable: of "a_cli" and "b_cli", the second is kept.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    // This test comes first, so a name holding both words counts as a netconf socket. A kind
    // without a matching file keeps its previously remembered path, and the scan still succeeds.
    if (n.find("netconf") != std::string::npos) {
      s.netconf.Store(dir + n);
      logs::Info("[fex]netConf domain file=%s", n);
    } else if (n.find("cli") != std::string::npos) {
      s.cli.Store(dir + n);
      logs::Info("[fex]cli domain file=%s", n);
    }
  }
  return {};
}

// A remembered path is returned without locking or touching the directory. Otherwise one scan
// runs, and both a failed scan and a scan that finds no socket of this kind come back as the
// caller's error.
Error socketPath(common::rt::Snapshot<std::string>& remembered, const Error& missing, std::string& out) {
  if (auto p = remembered.Load(); !p->empty()) {
    out = *p;
    return {};
  }
  Error err;
  {
    std::lock_guard<std::mutex> lk(packageLock());
    err = scanSockets();
  }
  out = *remembered.Load();
  if (err || out.empty()) return missing;
  return {};
}

}  // namespace

// Scans even when paths are already remembered, which is how a socket file with a new name
// replaces the old one.
Error updateSocketPath() {
  std::lock_guard<std::mutex> lk(packageLock());
  return scanSockets();
}

Error getNetConfSocketPath(std::string& out) { return socketPath(socketPaths().netconf, ErrNetconfNotEnable(), out); }
Error getCliSocketPath(std::string& out) { return socketPath(socketPaths().cli, ErrCliNotEnable(), out); }

// Console channels share the command-line socket.
Error ConnPool::getSocketPath(std::string& out) {
  return connType == NetConf ? getNetConfSocketPath(out) : getCliSocketPath(out);
}

// ---- channel table ----

namespace {

// Maps the library's channel handle to its connection. The shared pointers keep a connection alive
// while it is registered, and copies handed out outlive its removal.
struct Table {
  std::mutex mu;
  std::unordered_map<void*, ConnPtr> m;
};
Table& table() {
  static auto* t = new Table;
  return *t;
}

// One entry for each channel opening in progress. getConnRetry waits on these when a callback
// arrives before storeConn has registered the handle.
struct Gates {
  std::mutex mu;
  std::list<std::shared_ptr<common::rt::Chan<int>>> open;
};
Gates& gates() {
  static auto* g = new Gates;
  return *g;
}

}  // namespace

void storeConn(const ConnPtr& c) {
  {
    std::lock_guard<std::mutex> lk(table().mu);
    auto [it, fresh] = table().m.emplace(c->channel, c);
    if (!fresh) {
      logs::Error("[fex]new conn, but conn=%p was existed", c->channel);
      // The newer connection takes over a handle already present, so later callbacks reach it and
      // not the old one.
      it->second = c;
    }
  }
  int64_t opened = c->pool->openCount.fetch_add(1) + 1;
  logs::Info("[fex]success to create fex conn, pool=%d, channel=%p, opened=%d", c->pool->connType, c->channel, opened);
}

ConnPtr tableGet(void* handle) {
  std::lock_guard<std::mutex> lk(table().mu);
  auto it = table().m.find(handle);
  return it == table().m.end() ? nullptr : it->second;
}

// Compares the connection as well as the handle. If the handle has since been registered for
// another connection, a late close of the old one leaves the new entry alone and gets false.
bool tableErase(void* handle, const Conn* c) {
  std::lock_guard<std::mutex> lk(table().mu);
  auto it = table().m.find(handle);
  if (it == table().m.end() || it->second.get() != c) return false;
  table().m.erase(it);
  return true;
}

// Copies the table so that callers can close connections or read their sessions without holding
// the table's mutex, which tableErase needs.
std::vector<ConnPtr> tableSnapshot() {
  std::lock_guard<std::mutex> lk(table().mu);
  std::vector<ConnPtr> out;
  out.reserve(table().m.size());
  for (auto& [h, c] : table().m) out.push_back(c);
  return out;
}

openingGate::openingGate() : done_(std::make_shared<common::rt::Chan<int>>()) {
  std::lock_guard<std::mutex> lk(gates().mu);
  gates().open.push_back(done_);
}

openingGate::~openingGate() {
  // Closing wakes the waiters in getConnRetry. Those hold their own shared pointers, so removing
  // the gate from the list afterwards does not pull it from under them.
  done_->Close();
  std::lock_guard<std::mutex> lk(gates().mu);
  gates().open.remove(done_);
}

// Looks up the handle, then waits for openings under way, then polls. With made 0 and allowed 0
// there is no polling; with 0 and 2 it sleeps 200 ms and then 400 ms, looking again after each.
// Null means the handle stayed unknown.
ConnPtr getConnRetry(void* handle, int made, int allowed) {
  if (ConnPtr c = tableGet(handle)) return c;
  if (made == 0) {
    // The library may report on a channel whose opening is still registering it.
    std::vector<std::shared_ptr<common::rt::Chan<int>>> pending;
    {
      std::lock_guard<std::mutex> lk(gates().mu);
      pending.assign(gates().open.begin(), gates().open.end());
    }
    if (!pending.empty()) {
      // One deadline covers all gates together, so three pending openings still cost at most 600
      // ms in total.
      auto deadline = common::rt::Clock::now() + common::rt::Millis(600);
      for (auto& g : pending) (void)g->RecvUntil(deadline);
      if (ConnPtr c = tableGet(handle)) return c;
    }
  }
  for (; made < allowed; ++made) {
    common::rt::WillBlock();
    std::this_thread::sleep_for(common::rt::Millis(200) * (made + 1));
    logs::Debug("[fex]get conn, current=%d, total=%d", made + 1, allowed);
    if (ConnPtr c = tableGet(handle)) return c;
  }
  logs::Error("[fex]failure to get conn, channel=%p", handle);
  return nullptr;
}

void sendToReceiver(Conn& c, Value v) {
  // The state changes before the value is handed over, so that RecvMsg drops pieces arriving after
  // the answer. Console channels are exempt because their output keeps flowing without an end.
  if (c.pool->connType != WebConsole) c.setState(RecvFinish);
  // Waits up to one second for the receiver to take the value, then drops it with a warning, so a
  // library thread is not held indefinitely.
  if (!c.Receiver->SendFor(std::move(v), common::rt::Seconds(1))) {
    logs::Warn("[fex]without receiver, channel=%p", c.channel);
  }
}

// ---- sessions cleaned at logout ----

namespace {

// Keyed by address, which a new session may reuse. The weak pointer shows whether the marked
// object still lives, and the stored id shows whether it still carries the identity that was
// logged out.
struct LoggedOut {
  std::mutex mu;
  std::map<const ziv::core::sessions::Session*, std::pair<std::weak_ptr<ziv::core::sessions::Session>, std::string>> m;
};
LoggedOut& loggedOut() {
  static auto* l = new LoggedOut;
  return *l;
}

void markLoggedOut(const SessionPtr& s) {
  std::lock_guard<std::mutex> lk(loggedOut().mu);
  auto& m = loggedOut().m;
  // Entries of destroyed sessions are dropped at each logout, which keeps the map from growing
  // without limit.
  std::erase_if(m, [](const auto& kv) { return kv.second.first.expired(); });
  m[s.get()] = {s, s->SessionID()};
}

}  // namespace

bool sessionLoggedOut(const SessionPtr& s) {
  if (!s) return false;
  std::lock_guard<std::mutex> lk(loggedOut().mu);
  auto it = loggedOut().m.find(s.get());
  return it != loggedOut().m.end() && !it->second.first.expired() && it->second.second == s->SessionID();
}

// ---- callbacks of the library ----

namespace {

// Runs a callback body; nothing unwinds into the library.
template <class F>
void Guard(const char* what, F&& f) {
  try {
    f();
  } catch (...) {
    logs::Error("[fex]%s callback failed: %s", what, common::rt::DescribeCurrentException());
  }
}

}  // namespace

// Stops at the first zero byte or at len, whichever comes first: "ab", a zero and "cd" with len 5
// gives "ab". The data need not be zero-terminated.
std::string TextOf(const void* data, int len) {
  const char* p = static_cast<const char*>(data);
  if (!p || len <= 0) return {};
  return std::string(p, strnlen(p, static_cast<size_t>(len)));
}

// Turns a library message into a value and routes it by channel state: finished or closed channels
// drop it, a streaming channel past its handshake passes it to doChunked, and the rest goes to
// doCombine, whose result reaches the receiver through sendToReceiver.
void RecvMsg(void* handle, int kind, const void* data, int len) {
  Guard("message", [&] {
    if (len < 0) {
      logs::Error("[fex]unexpected msg length=%d, channel=%p", len, handle);
      return;
    }
    Value piece;
    if (kind == 0) {
      piece = Value::Text(TextOf(data, len));
      logs::Debug("[fex]receive msg, channel=%p", handle);
    } else if (kind == 1) {
      // Binary records keep their full length, since zero bytes are part of them.
      piece = Value::Bytes(data ? std::string(static_cast<const char*>(data), static_cast<size_t>(len)) : std::string());
      if (logs::Wanted(logs::Level::kDebug)) {
        logs::Debug("[fex]receive tlv, channel=%p, msg=%v", handle, BytesText(piece.Str()));
      }
    } else {
      logs::Error("[fex]unexpected msg type=%d", kind);
      return;
    }
    ConnPtr c = getConnRetry(handle, 0, 0);
    if (!c) return;
    // Command lines and the device's echo of them may hold passwords: their text is never logged.
    if (piece.IsText() && c->pool->connType != NetConf) logs::Debug("[fex]msg=******, len=%d", piece.Str().size());
    int32_t st = c->state.load();
    if (st == RecvFinish || st == Closed) {
      logs::Debug("[fex]channel receive finish or closed, return");
      return;
    }
    // The library's time-out notice bypasses combining; otherwise it would be appended to the
    // answer as ordinary text.
    if (piece.IsText("timeout")) {
      logs::Error("[fex]receive timeout");
      sendToReceiver(*c, piece);
      return;
    }
    // The state test keeps handshake pieces out of streaming, as the readiness check waits on the
    // receiver that doCombine feeds.
    if (c->streaming.load() && (st == Connected || st == Used || st == Idle)) {
      doChunked(*c, kind, std::move(piece));
    } else {
      doCombine(*c, kind, piece);
    }
  });
}

void RecvConnected(void* handle, int kind, const void* data, int len) {
  Guard("connected", [&] {
    if (kind != 0) {
      logs::Error("[fex]recv connected with unexpected msg type=%d", kind);
      return;
    }
    std::string text = TextOf(data, len);
    logs::Debug("[fex]receive connected, channel=%p, msg=%s", handle, text);
    // Polls as well as waiting for openings, since losing this notice would leave the opener
    // waiting until its handshake time-out.
    ConnPtr c = getConnRetry(handle, 0, 2);
    if (!c) return;
    // Only a tag of 0, the console's, takes this text as readiness. The others wait for their
    // first combined answer: the server's hello for NETCONF, "ok" at the prompt for the command
    // line. A time-out is passed on for every type.
    if (text == "timeout" || c->pool->protocol->connected.connectedTag == 0) sendToReceiver(*c, Value::Text(std::move(text)));
  });
}

void RecvQuit(void* handle, int kind, const void* data, int len) {
  Guard("quit", [&] {
    if (kind != 0) {
      logs::Error("[fex]recv quit with unexpected msg type=%d", kind);
      return;
    }
    logs::Debug("[fex]receive quit, channel=%p, msg=%s", handle, TextOf(data, len));
    if (ConnPtr c = getConnRetry(handle, 0, 0)) c->closeWithLock();
  });
}

// The library's lines are logged as they stand (a "%" in them is text).
void PrukLogInfo(const char* text) { logs::Info("%s", text ? text : ""); }
void PrukLogErr(const char* text) { logs::Error("%s", text ? text : ""); }

// ---- monitor ----

std::vector<ConnMonitor> GetAllConnInfos() {
  static std::mutex monitorLock;
  std::lock_guard<std::mutex> lk(monitorLock);
  std::vector<ConnMonitor> rows;
  for (const ConnPtr& c : tableSnapshot()) {
    ConnMonitor r;
    r.ChannelType = std::string(ConnTypeText(c->pool->connType));
    r.ChannelId = fex_generate_channel_id(c->channelId, c->pool->connType);
    r.ChannelState = std::string(ConnStateText(c->state.load()));
    r.LastUpdateTime = c->lastUpdateDisplay();
    if (c->session) {
      // A session without a user name leaves the column empty.
      if (auto v = c->session->Get("userName")) (void)v->ReadText(r.UserName);
      r.UserSessionId = Anonymize(c->session->SessionID());
    }
    rows.push_back(std::move(r));
  }
  if (rows.empty()) {
    logs::Info("[fex]without monitor");
    return rows;
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ConnMonitor& a, const ConnMonitor& b) { return a.LastUpdateTime > b.LastUpdateTime; });
  logs::Info("[fex]get monitor count=%d", rows.size());
  for (const auto& r : rows) {
    logs::Debug("[fex]ChannelType=%s, ChannelId=%d, ChannelState=%s, LastUpdateTime=%s, UserName=%s, UserSessionId=%s",
                r.ChannelType, r.ChannelId, r.ChannelState, r.LastUpdateTime, r.UserName, r.UserSessionId);
  }
  return rows;
}

// ---- logout clean-up ----

void CleanByUserLogout(const SessionPtr& s) {
  if (!s) {
    logs::Warn("[fex]invalid session");
    return;
  }
  // Marking precedes the snapshot, so sessionLoggedOut already answers true for a channel that
  // gets opened while the loop below runs and is missing from its copy.
  markLoggedOut(s);
  const std::string sid = s->SessionID();
  logs::Debug("[fex]clean by user logout, sessionId=%s", Anonymize(sid));
  auto each = [](const char* what) {
    for (int32_t t = NetConf; t <= WebConsole; ++t) {
      if (ConnPool* p = GetPool(t)) logs::Debug(what, ConnTypeText(t), p->OpenCount());
    }
  };
  each("[fex]before cleaned, pool type=%s, opened=%d");
  for (const ConnPtr& c : tableSnapshot()) {
    if (c->session && c->session->SessionID() == sid) c->closeWithLock();
  }
  each("[fex]after cleaned, pool type=%s, opened=%d");
}

namespace testing {

// Clears the remembered paths too; otherwise socketPath would keep returning sockets of the former
// directory without scanning.
void SetSocketDir(const std::string& dir) {
  std::lock_guard<std::mutex> lk(packageLock());
  socketPaths().dir.Store(dir);
  socketPaths().netconf.Store("");
  socketPaths().cli.Store("");
}

}  // namespace testing

}  // namespace common::fex
