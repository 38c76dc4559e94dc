#include "ziv/core/sessions/manager.h"

#include "ziv/core/utils/utils.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <unordered_set>

#include "common/rt/chan.h"
#include "common/rt/duration.h"
#include "common/rt/format.h"
#include "common/vars/vars.h"
#include "ziv/core/logs/logs.h"
#include "ziv/core/sessions/provider.h"
#include "ziv/core/utils/random.h"
#include "ziv/runm/runm.h"

namespace ziv::core::sessions {

namespace {

constexpr int64_t kDefaultIDLength = 32;
constexpr int64_t kDefaultGCIntervalSeconds = 5;
constexpr uint64_t kGCWatchdogTimeout = 180;
// How often the ageing loop reads the configured interval again while it waits.
constexpr common::rt::Duration kGCRecheck = common::rt::Seconds(1);
constexpr const char* kGCFuncName = "ziv/core/sessions.(*SessionManager).SessionGC";

// The process-wide manager; never destroyed (the process ends with _exit while tasks still run).
std::mutex gMu;
SessionManagerPtr& gManager = *new SessionManagerPtr;
// Counts the managers installed; a thread's copy is current while its count is.
std::atomic<uint64_t> gInstalled{0};

// Query-component decoding with the error text of a malformed escape.
Error QueryUnescapeErr(std::string_view in, std::string& out) {
  if (http::QueryUnescape(in, out)) return {};
  return http::EscapeError(in);
}

struct GCControl {
  common::rt::Chan<int> stop{1};
  common::rt::Chan<int> done{1};
};

}  // namespace

const Error& ErrProviderUnsupported() {
  static const Error e("provider unsupported");
  return e;
}

const Error& ErrSessionBeyondLimit() {
  static const Error e("session total beyond limit");
  return e;
}

// ---- the manager ----

struct SessionManager::Private {};

SessionManager::SessionManager(Private, std::shared_ptr<provider> p, config::SessionConfig& conf)
    : provider_(std::move(p)), config_(&conf) {}

SessionManager::~SessionManager() {
  if (auto gc = std::static_pointer_cast<GCControl>(gcStop_)) {
    gc->stop.Close();
    gc->done.RecvFor(common::rt::Seconds(10));
  }
  provider_->Clear();
}

Error NewSessionManager(const std::string& providerName, config::SessionConfig& conf, SessionManagerPtr& out,
                        ManagerOptions opts) {
  out = nullptr;
  std::shared_ptr<db::Database> store = opts.db ? opts.db : db::Lookup(providerName);
  if (!store) return ErrProviderUnsupported();
  if (conf.SessionIDLength == 0) conf.SessionIDLength = kDefaultIDLength;
  std::array<int64_t, kStateNum> lifeTimes{
      conf.SessionCreateLifeTime != 0 ? conf.SessionCreateLifeTime : 60,
      conf.LoadSessionLoginLifeTime() != 0 ? conf.LoadSessionLoginLifeTime() : 600,
      0,
  };
  Clock clock = opts.clock ? opts.clock : Clock([] { return common::vars::GetTimeStamp(); });
  auto p = std::make_shared<provider>(std::move(store), std::move(clock), lifeTimes);
  p->SetNoRefresh(conf.UpdateExcludeURLs, conf.UpdateRawQueryURLs);
  auto m = std::make_shared<SessionManager>(SessionManager::Private{}, std::move(p), conf);
  m->clientAddress_ = std::move(opts.clientAddress);
  if (opts.startGC) m->startGC();
  out = std::move(m);
  return {};
}

Error InitSession(config::SessionConfig& conf, SessionManagerPtr& out, ClientAddress clientAddress) {
  ManagerOptions opts;
  opts.clientAddress = std::move(clientAddress);
  Error err = NewSessionManager(conf.SessionProvider, conf, out, std::move(opts));
  if (err) {
    logs::Error("init session error = %s", err);
    return err;
  }
  std::lock_guard lk(gMu);
  gManager = out;
  gInstalled.fetch_add(1, std::memory_order_release);
  return {};
}

SessionManagerPtr ProcessSessionManager() {
  std::lock_guard lk(gMu);
  return gManager;
}

const SessionManagerPtr& ThreadSessionManager() {
  thread_local uint64_t seen = 0;
  thread_local SessionManagerPtr mine;
  if (gInstalled.load(std::memory_order_acquire) != seen) {
    std::lock_guard lk(gMu);
    mine = gManager;
    seen = gInstalled.load(std::memory_order_relaxed);
  }
  return mine;
}

std::chrono::nanoseconds SessionManager::GCInterval() const {
  // The configuration file may be applied while the ageing task runs: the value is read as a whole.
  int64_t s = config_->SessionGCInterval.Load();
  if (s <= 0) s = kDefaultGCIntervalSeconds;
  return common::rt::Dur(std::chrono::seconds(s));
}

void SessionManager::startGC() {
  auto gc = std::make_shared<GCControl>();
  gcStop_ = gc;
  auto p = provider_;
  SessionManager* self = this;
  runm::RunResident(
      kGCFuncName,
      [gc, p, self](runm::Heartbeat& hb) {
        // SessionGC: one ageing pass per interval, then a heartbeat for the watchdog. The interval is
        // read again every second of the wait: the configuration file is applied after the manager
        // starts this task, and its value must time the first pass as well as the later ones.
        using Clock = std::chrono::steady_clock;
        // False when the manager ends meanwhile.
        auto waitInterval = [&] {
          const Clock::time_point since = Clock::now();
          for (;;) {
            const Clock::duration left = since + self->GCInterval() - Clock::now();
            if (left <= Clock::duration::zero()) return true;
            gc->stop.RecvFor(std::min<Clock::duration>(left, kGCRecheck));
            if (gc->stop.Closed()) return false;
          }
        };
        while (waitInterval()) {
          p->Aging();
          self->pruneAnonymous();
          runm::ClearWatchDog(hb);
        }
        gc->done.TrySend(1);
      },
      nullptr, kGCWatchdogTimeout);
}

namespace {

// The id named by the request's session cookie: has is false without the cookie or with an empty value.
Error SessionIdOf(const config::SessionConfig& conf, const http::Request& r, std::string& sid, bool& has) {
  has = false;
  std::optional<std::string_view> cookie = http::FirstCookieValue(r.Header, conf.CookieName);
  if (!cookie || cookie->empty()) return {};
  Error err = QueryUnescapeErr(*cookie, sid);
  if (err) return err;
  has = true;
  return {};
}

void SetSessionCookie(const config::SessionConfig& conf, http::ResponseWriter& w, http::Request& r,
                      const std::string& sid) {
  http::Cookie c;
  c.Name = conf.CookieName;
  c.Value = http::QueryEscape(sid);
  c.Path.push_back('/');
  c.Domain = conf.CookieDomain;
  c.Secure = conf.CookieSecure;
  c.HttpOnly = conf.CookieHTTPOnly;
  c.SameSite = static_cast<http::SameSite>(conf.CookieSameSite);
  if (conf.CookieLifeTime > 0) {
    const int64_t life = std::min<int64_t>(conf.CookieLifeTime, INT_MAX);
    c.MaxAge = static_cast<int>(life);
    c.Expires = std::chrono::system_clock::now() + std::chrono::seconds(life);
  }
  w.GetHeader().Add("Set-Cookie", c.String());
  std::string pair = conf.CookieName;
  pair += '=';
  pair.append(c.Value);
  r.Header.Set("Cookie", pair);
}

}  // namespace

Error SessionManager::newSessionID(std::string& sid) const {
  int64_t n = config_->SessionIDLength;
  if (n <= 0) n = kDefaultIDLength;
  return utils::RandomHexString(n, sid);
}

Error SessionManager::Start(http::ResponseWriter& w, http::Request& r, SessionPtr& out) {
  out = nullptr;
  // The cookie's id, in a buffer the thread keeps (an id is longer than a string holds in place);
  // the buffer of a cookie far longer than an id is given back.
  thread_local std::string wanted;
  struct Trim {
    ~Trim() {
      if (wanted.capacity() > 512) std::string().swap(wanted);
    }
  } trim;
  bool has = false;
  if (Error err = SessionIdOf(*config_, r, wanted, has)) return err;
  if (has) {
    if (SessionPtr s = provider_->Read(wanted)) {
      if (provider_->IsNoRefresh(r.Path, r.RawQuery)) {
        logs::Debug("URL(%s) with norefresh=1, not need update the access time", r.Path);
      } else {
        provider_->UpdateAccessTime(*s);
      }
      out = std::move(s);
      return {};
    }
  }
  // Only the count and the creation are serialised: every new client passes here, and a thread that
  // waits for the lock for long is replaced by another, which would wait as well.
  std::string addr, sid;
  if (clientAddress_) addr = clientAddress_(r);
  if (Error err = newSessionID(sid)) return err;
  {
    std::lock_guard lk(provider_->sessionLimit);
    if (clientAddress_) makeAnonymousRoom(addr);
    const int64_t total = provider_->TotalSessionNum();
    if (total > config_->SessionMaxNum) {
      logs::Error("[sessionSecurity] session total beyond limit %d", total);
      return ErrSessionBeyondLimit();
    }
    out = provider_->New(sid);
    if (clientAddress_) {
      anonymous_[addr].push_back(out);
      ++anonymousCount_;
    }
  }
  SetSessionCookie(*config_, w, r, sid);
  return {};
}

namespace {
bool StillAnonymous(const provider& p, const std::weak_ptr<Session>& w) {
  SessionPtr s = w.lock();
  return s && s->GetState() == kStateCreated && p.Holds(s);
}
}  // namespace

int64_t AnonymousLimit(int64_t sessionMaxNum) { return std::max<int64_t>(1, sessionMaxNum - sessionMaxNum / 4); }

void SessionManager::pruneAnonymous(std::deque<std::weak_ptr<Session>>& q) {
  anonymousCount_ -= std::erase_if(q, [&](const std::weak_ptr<Session>& w) { return !StillAnonymous(*provider_, w); });
}

bool SessionManager::endOldestAnonymous(const std::string& addr, std::deque<std::weak_ptr<Session>>& q, const char* why) {
  for (auto it = q.begin(); it != q.end();) {
    SessionPtr s = it->lock();
    if (s && s->Pinned()) {  // a login in progress keeps its session
      ++it;
      continue;
    }
    if (s) {
      logs::Warn(why, addr, utils::Anonymize(s->SessionID()));
      // A login may have taken it since it was counted, or since this look: decided again, under the
      // lock of the login's state change, right before the end.
      if (provider_->DestroyNotLoggedIn(s)) {
        q.erase(it);
        --anonymousCount_;
        return true;
      }
      logs::Info("[sessionSecurity] session=%s not ended: a login took it, or it ended, meanwhile",
                 utils::Anonymize(s->SessionID()));
      if (StillAnonymous(*provider_, *it)) {  // pinned by a login now
        ++it;
        continue;
      }
    }
    it = q.erase(it);  // ended, logged in or renewed meanwhile: no longer counted
    --anonymousCount_;
  }
  return false;
}

void SessionManager::makeAnonymousRoom(const std::string& addr) {
  if (auto it = anonymous_.find(addr); it != anonymous_.end()) {
    auto& q = it->second;
    pruneAnonymous(q);
    while (q.size() >= kAnonymousPerAddress &&
           endOldestAnonymous(addr, q, "[sessionSecurity] sessions not logged in from %s beyond 64, end session=%s")) {
    }
  }
  const auto limit = static_cast<size_t>(AnonymousLimit(config_->SessionMaxNum));
  if (anonymousCount_ < limit) return;
  for (auto& [a, q] : anonymous_) pruneAnonymous(q);
  while (anonymousCount_ >= limit) {
    // The address that holds the most sessions it may lose.
    std::deque<std::weak_ptr<Session>>* most = nullptr;
    const std::string* mostAddr = nullptr;
    for (auto& [a, q] : anonymous_) {
      if ((most && q.size() <= most->size()) || std::none_of(q.begin(), q.end(), [](const std::weak_ptr<Session>& w) {
            SessionPtr s = w.lock();
            return s && !s->Pinned();
          }))
        continue;
      most = &q;
      mostAddr = &a;
    }
    if (!most) return;  // every one is pinned by a login in progress
    const size_t counted = anonymousCount_;
    if (!endOldestAnonymous(*mostAddr, *most, "[sessionSecurity] sessions not logged in beyond their part, "
                                              "end the oldest from %s, session=%s") &&
        anonymousCount_ == counted)
      return;  // the same, found on the way
  }
}

void SessionManager::pruneAnonymous() {
  if (!clientAddress_) return;
  std::lock_guard lk(provider_->sessionLimit);
  for (auto it = anonymous_.begin(); it != anonymous_.end();) {
    pruneAnonymous(it->second);
    it = it->second.empty() ? anonymous_.erase(it) : std::next(it);
  }
}

SessionPtr SessionManager::Renew(http::ResponseWriter& w, http::Request& r) {
  std::string sid;
  if (newSessionID(sid)) return nullptr;
  std::string oldSid;
  bool has = false;
  if (SessionIdOf(*config_, r, oldSid, has)) return nullptr;
  SessionPtr s = has ? provider_->Renew(oldSid, sid) : provider_->New(sid);
  if (!s) return nullptr;
  w.GetHeader().Del("Set-Cookie");
  SetSessionCookie(*config_, w, r, sid);
  return s;
}

bool SessionManager::RenewHeld(http::ResponseWriter& w, http::Request& r, const SessionPtr& s) {
  std::string oldSid, sid;
  bool has = false;
  if (!s || SessionIdOf(*config_, r, oldSid, has) || !has) return false;
  if (newSessionID(sid) || !provider_->RenewHeld(oldSid, s, sid)) return false;
  w.GetHeader().Del("Set-Cookie");
  SetSessionCookie(*config_, w, r, sid);
  return true;
}

bool SessionManager::Holds(const SessionPtr& s) const { return provider_->Holds(s) && !s->MarkedForRemoval(); }

void SessionManager::Destroy(http::ResponseWriter& w, http::Request& r) {
  std::string sid;
  bool has = false;
  if (SessionIdOf(*config_, r, sid, has) || !has) return;
  provider_->Destroy(sid);
  static const std::string kDeleted = "deleted";
  http::Cookie c;
  c.Name = config_->CookieName;
  c.Value = kDeleted;
  c.Path.push_back('/');
  c.HttpOnly = config_->CookieHTTPOnly;
  c.Expires = std::chrono::system_clock::now();
  c.MaxAge = -1;
  w.GetHeader().Add("Set-Cookie", c.String());
}

void SessionManager::Visit(const std::function<bool(const SessionPtr&)>& visitor) { provider_->Visit(visitor); }

void SessionManager::VisitRelease(const std::function<bool(const SessionPtr&)>& visitor, bool noNotify) {
  provider_->VisitRelease(visitor, noNotify);
}

int64_t SessionManager::GetActiveSession() { return provider_->TotalSessionNum(); }

void SessionManager::SetSessionLifeTime(int64_t state, int64_t seconds) { provider_->SetLifeTime(state, seconds); }

int64_t SessionManager::GetSessionLifeTime(int64_t state) const { return provider_->GetLifeTime(state); }

void SessionManager::OnDestroyListener(SessionDestroyListener* l) { provider_->AddListener(l); }

void SessionManager::HandleServerShutdownEvent() { provider_->DestroyAll(); }

void SessionManager::Aging() {
  provider_->Aging();
  pruneAnonymous();
}

}  // namespace ziv::core::sessions
