// The channel pools: creation, getting a channel (reuse per session, opening, eviction of the oldest
// idle channel, waiting newest first), releasing and closing, and the request/answer step.
#include <array>
#include <random>

#include "common/fex/fex_glue.h"
#include "common/fex/internal.h"
#include "common/tolvutils/platform.h"
#include "common/vars/vars.h"
#include "ziv/core/context/transaction.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/session.h"
#include "ziv/core/utils/utils.h"

namespace common::fex {

namespace logs = ziv::core::logs;
using ziv::core::utils::Anonymize;
using Clock = common::rt::Clock;

// ---- texts, clock ----

std::string_view ConnTypeText(int32_t t) {
  switch (t) {
    case NetConf: return "NetConf";
    case WebCLI: return "WebCLI";
    case WebConsole: return "WebConsole";
    default: return "";
  }
}

std::string_view ConnStateText(int32_t s) {
  static constexpr std::string_view kTexts[] = {"", "WaitConnected", "Connected", "Used", "RecvFinish", "Idle", "Closed"};
  return s >= 1 && s <= 6 ? kTexts[s] : "";
}

namespace {

// Null means the real clock, GetTimeStamp. A replacement has to count in seconds, since now() is
// compared with lifeTime, which is held in seconds.
std::atomic<int64_t (*)()> g_clock{nullptr};
std::atomic<void (*)()> g_beforeWait{nullptr};  // tests only

// The pool table: written under the package lock, read without it.
std::array<std::atomic<ConnPool*>, 3>& pools() {
  static auto* p = new std::array<std::atomic<ConnPool*>, 3>{};
  return *p;
}
bool g_fexInited = false;  // under the package lock

const Error& ErrInvalidConnType() {
  static const Error e("[fex]invalid connect type");
  return e;
}

int RandomNotice() {
  static thread_local std::minstd_rand r{std::random_device{}()};
  return static_cast<int>(r() & 0x7fffffff);
}

// Session ids reach the log only through Anonymize; a missing session gives an empty text.
std::string MaskedSid(const ConnOption& o) {
  const SessionPtr s = OptionSession(o);
  return s ? Anonymize(s->SessionID()) : std::string();
}

std::string Sid(const SessionPtr& s) { return s ? s->SessionID() : std::string(); }

}  // namespace

SessionPtr OptionSession(const ConnOption& o) { return o.Ctx ? o.Ctx->GetSession() : o.Session; }

int64_t now() {
  auto c = g_clock.load();
  return c ? c() : common::vars::GetTimeStamp();
}

// The range test guards the three-slot table. Null stands both for a type outside 0 to 2 and for a
// pool not yet created, so callers check just once.
ConnPool* GetPool(int32_t t) { return t >= 0 && t <= 2 ? pools()[static_cast<size_t>(t)].load() : nullptr; }

// ---- pool creation ----

Error fexInit() {
  // A failed fex_init leaves the flag false, so the next pool creation tries again; after a
  // success the library is not initialised a second time.
  std::lock_guard<std::mutex> lk(packageLock());
  if (g_fexInited) return {};
  int ret = fex_init();
  if (ret != 0) return Error("[fex]failure to init fex client, ret=" + std::to_string(ret));
  g_fexInited = true;
  return {};
}

Error CreateFexConnPool(const ConnPoolModel& m) {
  // Runs before the lock below because fexInit takes the same non-recursive mutex; a caller that
  // already held it would deadlock.
  if (auto err = fexInit()) return err;
  const ProtocolInfo* proto = GetProtocol(m.ConnType);
  if (!proto) return ErrInvalidConnType();
  std::lock_guard<std::mutex> lk(packageLock());
  auto& slot = pools()[static_cast<size_t>(m.ConnType)];
  if (slot.load()) {
    logs::Debug("[fex]conn pool was existed, conn type=" + std::to_string(m.ConnType));
    return ErrPoolInitialized();
  }
  auto* p = new ConnPool;  // pools live as long as the process
  p->connType = m.ConnType;
  // Zero or negative sizes select the defaults: 5 channels for WebConsole, 32 for the other types.
  p->maxConnSize = m.MaxConnSize > 0 ? m.MaxConnSize : (m.ConnType == WebConsole ? 5 : 32);
  Duration life = m.LifeTime > Duration::zero() ? m.LifeTime : common::rt::Seconds(300);
  // Whole seconds, rounded down: a life of 1500 ms becomes 1.
  p->lifeTime = std::chrono::duration_cast<std::chrono::seconds>(life).count();
  p->maxWaitSize = m.MaxWaitSize > 0 ? m.MaxWaitSize : 50;
  p->waitTimeout = m.WaitTimeout != Duration::zero() ? m.WaitTimeout : common::rt::Seconds(60);
  p->recvConnTimeout = m.RecvConnTimeout > Duration::zero() ? m.RecvConnTimeout : common::rt::Seconds(30);
  p->readTimeout = m.ReadTimeOut > Duration::zero() ? m.ReadTimeOut : common::rt::Seconds(120);
  p->protocol = proto;
  // Published last: GetPool reads the slot without the lock, so a pool must have all its settings
  // before it can be seen.
  slot.store(p);
  logs::Debug("[fex]%d pool create", m.ConnType);
  return {};
}

Error InitByDefault(ConnType t) {
  const ProtocolInfo* proto = GetProtocol(t);
  if (!proto) {
    logs::Error("invalid connect type");
    return ErrInvalidConnType();
  }
  return CreateFexConnPool(proto->newDefaultPoolModel());
}

size_t ConnPool::IdleCount() {
  std::lock_guard<std::mutex> lk(lock);
  return idles.size();
}

size_t ConnPool::WaitingCount() {
  std::lock_guard<std::mutex> lk(lock);
  return waitReqs.size();
}

// ---- getting a channel ----

Error ConnPool::get(const ConnOption& o, ConnMaintainMode mode, Clock::time_point deadline, ConnPtr& out) {
  // The pool's lock must not be held on entry, since the steps below take it themselves. Expired
  // channels go first, so that one of them is neither handed out again nor counted against the
  // limit.
  logs::Debug("[fex]begin to get conn, sessionId=%s", MaskedSid(o));
  cleanTimeoutIdles();
  // A manual request skips the reuse and always opens a channel, even when its session has an idle
  // one.
  if (mode == ConnAuto) {
    if (ConnPtr c = getIdleBySessionId(o)) {
      logs::Debug("[fex]get idle conn, channel=%p", c->channel);
      // The channel still carries the settings of its previous request, so they are replaced
      // before it is handed out. It has already left the idle list, which keeps other requests
      // from taking it.
      c->autoClose.store(o.AutoClose);
      c->chunked.store(o.Chunked);
      if (o.Chunked) c->chunkedLimit.store(o.ChunkedLimit);
      c->setTrans(o.Ctx);
      out = std::move(c);
      return {};
    }
  }
  ConnPtr opened;
  std::shared_ptr<waiter> w;
  {
    // Held through the limit check and the opening, so two requests cannot both take the last
    // place. It is let go before the handshake and the wait, which may take long and lock the pool
    // again.
    std::lock_guard<std::mutex> lk(lock);
    Error err;
    if (openCount.load() < maxConnSize) {
      logs::Debug("[fex]not over limit, begin to create new");
      err = newFex(o, mode, opened);
    } else if (!idles.empty()) {
      logs::Info("[fex]open conn over size, clean oldest");
      auto oldest = idles.begin();
      // This copy keeps the channel alive: removeWithIdle erases the list node and goes on using
      // its argument, so a reference into the list would dangle.
      ConnPtr victim = *oldest;
      // Closing also wakes a waiter, but this request still holds the lock and uses the freed
      // place at once. The woken one may therefore find the pool full again and join the wait list
      // anew.
      removeWithIdle(victim, &oldest);
      err = newFex(o, mode, opened);
    } else {
      // The pool is full: the request joins the wait list under the lock that found it full, so that
      // a channel released from now on wakes it (a release between the two would find nobody waiting).
      if (static_cast<int64_t>(waitReqs.size()) >= maxWaitSize) {
        logs::Warn("[fex]both pool and wait queue are full");
        return ErrOverMaxConn();
      }
      w = std::make_shared<waiter>();
      waitReqs.push_front(w);
    }
    if (err) return err;
  }
  if (opened) {
    // On failure the channel is already closed and its place freed, so there is nothing to undo
    // here.
    if (auto err = waitRecvConnected(opened)) return err;
    out = std::move(opened);
    return {};
  }
  return waitGetConn(w, o, mode, deadline, out);
}

void ConnPool::cleanTimeoutIdles() {
  std::lock_guard<std::mutex> lk(lock);
  int cleaned = 0;
  const int64_t t = now();
  for (auto it = idles.begin(); it != idles.end();) {
    // Taken before the removal, which invalidates the current iterator.
    auto next = std::next(it);
    // Strictly greater: with a lifeTime of 300, a channel last touched at 1000 is kept at 1300 and
    // closed at 1301.
    if (t - (*it)->lastUpdate.load() > lifeTime) {
      ConnPtr c = *it;
      removeWithIdle(c, &it);
      ++cleaned;
    }
    it = next;
  }
  logs::Debug("[fex]clean timeout conn, cleaned=%d", cleaned);
}

ConnPtr ConnPool::getIdleBySessionId(const ConnOption& o) {
  const SessionPtr s = OptionSession(o);
  const std::string sid = s ? s->SessionID() : std::string();
  // An empty id must not match, or a request without an id would get a channel whose own session
  // gives an empty one.
  if (sid.empty()) return nullptr;
  std::lock_guard<std::mutex> lk(lock);
  for (auto it = idles.begin(); it != idles.end(); ++it) {
    if (Sid((*it)->session) == sid) {
      ConnPtr c = *it;
      // Leaves the idle list but not openCount: the channel stays open and keeps its place in the
      // pool.
      idles.erase(it);
      return c;
    }
  }
  return nullptr;
}

namespace {

struct optionInSession {
  std::string userName;
  uint32_t authSessionId = 0;
  uint32_t userLevel = 0;
  std::string remoteIp;
  std::string localIp = "127.0.0.1";
  uint32_t userGroupId = 0;
};

Error getOptionFromSession(const ConnOption& o, optionInSession& out) {
  const SessionPtr s = OptionSession(o);
  // The readers return an error object, so the negation turns "no error" into true. Both lambdas
  // use the session unchecked and rely on the null test that comes first in the condition below.
  auto text = [&](const char* key, std::string& v) {
    auto got = s->Get(key);
    return got && !got->ReadText(v);
  };
  auto u32 = [&](const char* key, uint32_t& v) {
    auto got = s->Get(key);
    return got && !got->ReadUint32(v);
  };
  if (!s || !text("userName", out.userName) || !u32("destIndex", out.authSessionId) || !u32("userLevel", out.userLevel) ||
      !text("remoteIP", out.remoteIp) || !u32("userGroupId", out.userGroupId) || sessionLoggedOut(s)) {
    logs::Error("[fex]failure to build option, get ctx info err");
    return ErrInvalidCtx();
  }
  return {};
}

}  // namespace

// Called with the pool's lock held. Opens and registers a channel but does not wait for its
// handshake; that is left to waitRecvConnected. Every failure before registration gives the
// channel index back, and out is set only on success.
Error ConnPool::newFex(const ConnOption& o, ConnMaintainMode mode, ConnPtr& out) {
  uint32_t idx = 0;
  if (auto err = generateIndexId(idx)) return err;
  // buildConnOption
  optionInSession id;
  std::string path;
  Error err = getOptionFromSession(o, id);
  if (!err) {
    err = getSocketPath(path);
    if (err) logs::Error("[fex]failure to get socket path");
  }
  if (err) {
    releaseIndex(idx);
    return err;
  }
  logs::Info("[fex]options, userName=%s, userLevel=%d, userGroupId=%d, channelId=%d, remoteIp=%s", id.userName,
             id.userLevel, id.userGroupId, idx, Anonymize(id.remoteIp));
  // The parameter block borrows its texts from id and path, which must therefore outlive the
  // fex_create call.
  fex_conn_param p{};
  p.conn_type = connType;
  p.socket_type = 0;
  p.socket_path = path.c_str();
  p.channel_id = idx;
  p.vpn_id = o.VpnId;
  p.user_name = id.userName.c_str();
  p.local_ip = id.localIp.c_str();
  p.remote_ip = id.remoteIp.c_str();
  p.auth_session_id = id.authSessionId;
  p.user_group_id = id.userGroupId;
  p.user_level = id.userLevel;

  openingGate gate;  // callbacks of the new channel wait until it is registered
  void* handle = nullptr;
  int ret = fex_create(&handle, &p);
  // The socket path is looked up again for later requests; this one still fails, with the
  // library's code in its text, as in "err=111".
  if (ret != 0) {
    (void)updateSocketPath();
    logs::Error("[fex]failure to new conn, ret=%d", ret);
    releaseIndex(idx);
    return FormatErrno(ErrNewConn(), std::to_string(ret));
  }
  auto c = std::make_shared<Conn>();
  c->Receiver = protocol->newReceiver();
  c->pool = this;
  c->session = OptionSession(o);
  c->trans = o.Ctx;
  c->channel = handle;
  c->channelId = idx;
  c->touch();
  c->maintainMode = mode;
  c->autoClose.store(o.AutoClose);
  c->chunked.store(o.Chunked);
  c->chunkedLimit.store(o.ChunkedLimit);
  storeConn(c);
  // A logout of the session that came while it was opening.
  if (sessionLoggedOut(c->session)) {
    logs::Error("[fex]failure to build option, get ctx info err");
    removeWithIdle(c, nullptr);
    return ErrInvalidCtx();
  }
  out = std::move(c);
  return {};
}

// Must run without the pool's lock, which closeWithLock takes when the handshake fails. Protocols
// that need no waiting go straight to Connected.
Error ConnPool::waitRecvConnected(const ConnPtr& c) {
  const connectedHandler& h = protocol->connected;
  if (h.needWaiting && h.recvConnected) {
    if (auto err = h.recvConnected(c)) {
      c->closeWithLock();
      return err;
    }
  }
  c->setState(Connected);
  return {};
}

Error ConnPool::waitGetConn(const std::shared_ptr<waiter>& w, const ConnOption& o, ConnMaintainMode mode,
                             Clock::time_point deadline, ConnPtr& out) {
  if (auto hook = g_beforeWait.load()) hook();
  logs::Info("[fex]waiting conn release");
  // A notice is only a hint that a place may be free, not a channel. The request goes through get
  // again with the same deadline, so repeated wake-ups do not lengthen the total wait.
  auto n = w->notify.RecvUntil(deadline);
  if (!n) {
    giveUp(w);
    logs::Warn("[fex]wait conn release timeout");
    return ErrGetConnTimeout();
  }
  logs::Debug("[fex]recv notify=%d, re get conn", *n);
  return get(o, mode, deadline, out);
}

void ConnPool::giveUp(const std::shared_ptr<waiter>& w) {
  // notifyWait removes a waiter and sends its notice under this lock. So a waiter still listed has
  // no notice pending, and one no longer listed may hold a notice that would be lost if it just
  // left.
  std::lock_guard<std::mutex> lk(lock);
  auto it = std::find(waitReqs.begin(), waitReqs.end(), w);
  if (it != waitReqs.end()) {
    waitReqs.erase(it);
  } else if (w->notify.TryRecv()) {
    notifyWait();  // a wake-up that came as it gave up goes to the next waiter
  }
}

// The caller holds the pool's lock. The front is the newest request, since get adds at the front.
// The number sent serves only to match the log lines of sender and receiver.
void ConnPool::notifyWait() {
  if (waitReqs.empty()) return;
  std::shared_ptr<waiter> w = waitReqs.front();
  waitReqs.pop_front();
  int n = RandomNotice();
  if (w->notify.TrySend(n)) logs::Debug("[fex]notify=%d", n);
  else logs::Warn("[fex]wait time out");
}

void ConnPool::release(const ConnPtr& c) {
  if (c->IsClosed()) {
    logs::Debug("[fex]conn is closed, chanel=%p", c->channel);
    return;
  }
  c->touch();
  logs::Debug("[fex]back to free pool, channel=%p", c->channel);
  // Added at the back, so the front is the channel released longest ago, which is the one get
  // evicts.
  idles.push_back(c);
  c->setState(Idle);
  notifyWait();
}

// The caller holds the pool's lock. elem is the channel's place in the idle list when known;
// without it the list is searched, which does nothing for a channel in use. Closing twice is
// harmless to the counts: the second call finds the state Closed or no table entry and returns
// early.
void ConnPool::removeWithIdle(const ConnPtr& c, std::list<ConnPtr>::iterator* elem) {
  if (!c) {
    logs::Warn("[fex]conn was closed");
    return;
  }
  ConnPtr mapped = tableGet(c->channel);
  if (mapped && mapped.get() != c.get() && mapped->pool != this) {
    logs::Error("[fex]current=%p, pool=%d; inMapping=%p, pool=%d", c->channel, connType, mapped->channel, mapped->pool->connType);
    mapped = nullptr;
  }
  if (c->IsClosed() || !mapped) {
    logs::Warn("[fex]conn=%p was closed", c->channel);
    return;
  }
  if (elem) {
    idles.erase(*elem);
  } else {
    idles.remove(c);
  }
  // Set before the library handle is closed and the receiver is notified, so whoever wakes up
  // because of the closing already sees Closed.
  c->state.store(Closed);
  openCount.fetch_sub(1);
  (void)tableErase(c->channel, c.get());
  c->releaseIndexId();
  {
    std::lock_guard<std::mutex> lk(c->combineMu);
    c->combineBuffer.clear();
  }
  logs::Debug("[fex]begin to close conn, pool=%d, channel=%p", connType, c->channel);
  (void)fex_close(c->channel);
  // The receivers end after the library's channel. The "close" text is offered before the main
  // receiver closes, so that a request waiting in send gets it as its answer.
  closeChunkedReceiver(*c);
  (void)c->Receiver->TrySend(Value::Text("close"));
  c->Receiver->Close();
  notifyWait();
}

// ---- channel ----

bool Conn::IsConnected() const {
  // RecvFinish is left out although such a channel is still open; IsFinish covers it, together
  // with Closed. WaitConnected belongs to neither.
  int32_t s = state.load();
  return s == Connected || s == Used || s == Idle;
}

bool Conn::IsFinish() const {
  int32_t s = state.load();
  return s == RecvFinish || s == Closed;
}

void Conn::touch() {
  lastUpdate.store(now());
  std::string t = common::tolvutils::GetLocalTime();
  std::lock_guard<std::mutex> lk(displayMu_);
  lastUpdateDisplay_ = std::move(t);
}

std::string Conn::lastUpdateDisplay() const {
  std::lock_guard<std::mutex> lk(displayMu_);
  return lastUpdateDisplay_;
}

void Conn::setState(int32_t s) {
  int32_t cur = state.load();
  // Closed is final: a late callback or send cannot revive a channel. A failed exchange reloads
  // cur, so a close that slips in between ends the loop.
  while (cur != Closed) {
    if (state.compare_exchange_weak(cur, s)) return;
  }
  logs::Warn("[fex]conn=%p was closed", channel);
}

void Conn::setTrans(Transaction* t) {
  std::lock_guard<std::mutex> lk(streamMu);
  trans = t;
}

void Conn::closeWithLock() {
  std::lock_guard<std::mutex> lk(pool->lock);
  // Needs the channel to be owned by a shared_ptr, as newFex creates it.
  pool->removeWithIdle(shared_from_this(), nullptr);
}

void Conn::releaseWithLock() {
  setTrans(nullptr);  // the request ends: nothing keeps its transaction
  // Decided before the lock is taken, because closeWithLock locks the same mutex.
  if (autoClose.load() || sessionLoggedOut(session)) {
    closeWithLock();
    return;
  }
  std::lock_guard<std::mutex> lk(pool->lock);
  pool->release(shared_from_this());
}

int Conn::fexSend(std::string_view text) {
  {
    // Remains of the previous answer are dropped before the new request goes out; afterwards they
    // could mix with the new answer.
    std::lock_guard<std::mutex> lk(combineMu);
    combineBuffer.clear();
    combineRefused = false;
  }
  closeChunkedReceiver(*this);
  std::string copy(text);  // the request ends at its first NUL
  return fex_send(channel, copy.c_str());
}

Error Conn::send(std::string_view text, Duration timeout, bool async, Value& answer) {
  answer = Value::Text("");
  if (IsClosed()) {
    logs::Warn("[fex]conn=%p was closed", channel);
    return ErrConnClosed();
  }
  setState(Used);
  touch();
  logs::Debug("[fex]begin to send, content=%s", "******");
  bool streams;
  {
    std::lock_guard<std::mutex> lk(streamMu);
    streams = chunked.load() && trans != nullptr;
  }
  // Set before the request is sent, since the answer may begin to arrive before fexSend returns.
  streaming.store(streams);
  if (int ret = fexSend(text)) {
    if (streams) finishStream();
    if (IsClosed()) {  // closed while this send began
      logs::Warn("[fex]conn=%p was closed", channel);
      return ErrConnClosed();
    }
    logs::Error("[fex]failure to send, ret=%d", ret);
    return FormatErrno(ErrSend(), std::to_string(ret));
  }
  if (async) return {};
  // A zero or negative timeout means the pool's readTimeout.
  auto v = Receiver->RecvFor(timeout > Duration::zero() ? timeout : pool->readTimeout);
  if (streams) finishStream();
  if (!v) {
    if (Receiver->Closed()) {  // closed before this wait began: the close notice
      answer = Value::Text("close");
      return {};
    }
    logs::Error("[fex]waiting response timeout");
    return ErrRecvTimeout();
  }
  // A failure can also arrive through the receiver as a value; it is returned as the error and
  // answer stays empty.
  if (v->IsError()) return v->Err();
  answer = std::move(*v);
  return {};
}

Error Conn::Send(std::string_view text, Duration timeout, Value& answer) { return send(text, timeout, false, answer); }

Error Conn::SendAsync(std::string_view text) {
  // The caller reads the answer from Receiver itself.
  Value ignored;
  return send(text, Duration::zero(), true, ignored);
}

Error Conn::SendChunked(std::string_view text, Duration timeout, const ChunkedOption& opt, Value& answer) {
  // These settings come first because send streams only when chunked is on and a transaction is
  // set; with a null Ctx the answer arrives whole.
  chunked.store(true);
  setTrans(opt.Ctx);
  chunkedLimit.store(opt.ChunkedLimit);
  closeChunkedReceiver(*this);
  return send(text, timeout, false, answer);
}

// ---- package operations ----

namespace {

Error checkOption(const ConnOption* o) {
  if (!o || !OptionSession(*o)) {
    // Refused before the pool is asked, so a request without a session neither evicts an idle
    // channel nor takes a place on the wait list.
    logs::Error("[fex]failure to build option, get ctx info err");
    return ErrInvalidCtx();
  }
  return {};
}

}  // namespace

Error Send(const SendParam& p, Value& answer) {
  answer = Value::Text("");
  ConnPool* pool = GetPool(p.ConnType);
  if (!pool) {
    logs::Error("[fex]without conn pool=%s", std::to_string(p.ConnType));
    return ErrPoolNotInitialized();
  }
  if (auto err = checkOption(p.Option)) return err;
  ConnPtr c;
  // The deadline covers only the wait for a free place. The handshake has its own limit, and
  // p.Timeout applies to the answer alone.
  if (auto err = pool->get(*p.Option, ConnAuto, Clock::now() + pool->waitTimeout, c)) return err;
  Error err = c->send(p.Content, p.Timeout, false, answer);
  // A notice in place of the answer ("timeout", "close") leaves the reply, if one is still under way,
  // on the channel: it must not become the answer of the channel's next request.
  if (err || answer.IsText("timeout") || answer.IsText("close")) c->closeWithLock();
  else c->releaseWithLock();
  return err;
}

Error GetConnManual(ConnType t, const ConnOption& o, ConnPtr& out) {
  ConnPool* pool = GetPool(t);
  if (!pool) {
    logs::Error("[fex]without conn pool=%s", std::to_string(t));
    return ErrPoolNotInitialized();
  }
  if (auto err = checkOption(&o)) return err;
  // The channel belongs to the caller until it closes it, and it counts against maxConnSize all
  // that time.
  return pool->get(o, ConnManual, Clock::now() + pool->waitTimeout, out);
}

// ---- test hooks ----

namespace testing {

void SetClock(int64_t (*clock)()) { g_clock.store(clock); }

void SetBeforeWait(void (*hook)()) { g_beforeWait.store(hook); }

void Reset() {
  std::lock_guard<std::mutex> lk(packageLock());
  // The old pools stay in memory (and reachable), since tasks of an earlier test may still see them.
  static auto* retired = new std::vector<ConnPool*>;  // never destroyed, so never unreachable
  // g_fexInited stays set, so pools created afterwards use the library as already initialised.
  for (auto& p : pools())
    if (ConnPool* old = p.exchange(nullptr)) retired->push_back(old);
  cleanIndexIdPool();
}

}  // namespace testing

}  // namespace common::fex
