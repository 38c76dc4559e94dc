#pragma once
// The session manager: creates sessions for requests (cookie, creation limit), renews and destroys
// them, ages idle ones on the resident task "SessionGC" and announces every end of a session to the
// destroy listeners. One manager exists per process (ProcessSessionManager).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/rt/error.h"
#include "ziv/core/config/config.h"
#include "ziv/core/http/http.h"
#include "ziv/core/sessions/db/database.h"
#include "ziv/core/sessions/session.h"

namespace ziv::core::sessions {

using common::rt::Error;

// Told of every ended session (every service of the application is one).
class SessionDestroyListener {
 public:
  virtual ~SessionDestroyListener() = default;
  virtual void HandleSessionDestroyEvent(const SessionPtr& s) = 0;
};

// Fixed errors, comparable with Error::Is.
const Error& ErrProviderUnsupported();   // "provider unsupported"
const Error& ErrSessionBeyondLimit();    // "session total beyond limit"

// Seconds on the uptime clock (common::vars::GetTimeStamp in the product).
using Clock = std::function<int64_t()>;

// The client address of a request (the web server's: the client IP of the connection's name).
using ClientAddress = std::function<std::string(const http::Request&)>;

// Sessions not logged in (state 0) that one client address may hold at once: a new one beyond this
// ends that address's oldest. Logged-in sessions, and sessions pinned by a login in progress, are
// never ended by it.
inline constexpr size_t kAnonymousPerAddress = 64;
// The part of SessionMaxNum that sessions not logged in may take together (the rest is left to logins
// in progress and logged-in sessions): a new one beyond it ends the oldest of the address that holds
// the most, under the same rule.
int64_t AnonymousLimit(int64_t sessionMaxNum);

// Construction options; the defaults are the product's.
struct ManagerOptions {
  Clock clock;                       // empty: common::vars::GetTimeStamp
  std::shared_ptr<db::Database> db;  // empty: the store registered under the provider name
  bool startGC = true;               // start the resident ageing task "SessionGC"
  ClientAddress clientAddress;       // empty: sessions are not counted per address
};

class SessionManager;
using SessionManagerPtr = std::shared_ptr<SessionManager>;

// Builds a manager using the store registered under providerName (ErrProviderUnsupported() when
// there is none). Writes SessionIDLength 32 into conf when it is 0.
Error NewSessionManager(const std::string& providerName, config::SessionConfig& conf, SessionManagerPtr& out,
                        ManagerOptions opts = {});

class SessionManager {
 public:
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // The request's session, existing or new. Errors: the cookie's decoding error, ErrSessionBeyondLimit(),
  // or the error of drawing a new id. A new session sets the cookie on w and replaces r's Cookie header.
  Error Start(http::ResponseWriter& w, http::Request& r, SessionPtr& out);
  // Gives the request's session (or a new one when r has no session cookie) a fresh id and cookie;
  // nullptr when no id could be drawn or the cookie cannot be decoded.
  SessionPtr Renew(http::ResponseWriter& w, http::Request& r);
  // Renew for a request that holds s: s gets a fresh id and cookie only while r's cookie still names
  // it in the table (not ended, not renewed by another request meanwhile); false otherwise, and
  // nothing changes.
  bool RenewHeld(http::ResponseWriter& w, http::Request& r, const SessionPtr& s);
  // Whether s has not ended: the table holds it under its id and it is not marked for removal.
  bool Holds(const SessionPtr& s) const;
  // Destroys the session named by r's cookie (announced on a task "DestroySession") and sends the
  // removal cookie; without a cookie nothing happens.
  void Destroy(http::ResponseWriter& w, http::Request& r);
  // Calls visitor with every stored session (expired ones included) until it returns false.
  void Visit(const std::function<bool(const SessionPtr&)>& visitor);
  // Sessions for which visitor returns true are marked for removal (own lifetime 0) with unNotify =
  // noNotify: look-ups find them gone at once, and the next ageing pass ends them.
  void VisitRelease(const std::function<bool(const SessionPtr&)>& visitor, bool noNotify);
  int64_t GetActiveSession();
  // Lifetime of a state (0..2) for all sessions; other states are ignored / give 0.
  void SetSessionLifeTime(int64_t state, int64_t seconds);
  int64_t GetSessionLifeTime(int64_t state) const;
  // Appends a listener unless it is null or already registered.
  void OnDestroyListener(SessionDestroyListener* l);
  // Removes every session; the sessions not marked unNotify are announced on one task, not awaited.
  void HandleServerShutdownEvent();
  // One ageing pass (what SessionGC runs every SessionGCInterval seconds).
  void Aging();
  // The period of the ageing loop: SessionGCInterval seconds, 5 when that is 0 or below. The loop
  // reads it while it waits, so a value configured after the manager was made times the first pass too.
  std::chrono::nanoseconds GCInterval() const;

  const config::SessionConfig& Config() const { return *config_; }

  // Internal: use NewSessionManager.
  struct Private;
  SessionManager(Private, std::shared_ptr<provider> p, config::SessionConfig& conf);

 private:
  friend Error NewSessionManager(const std::string&, config::SessionConfig&, std::shared_ptr<SessionManager>&,
                                 ManagerOptions);
  void startGC();
  Error newSessionID(std::string& sid) const;
  // Under the creation lock: keeps room for one more session not logged in at addr, ending the
  // address's oldest one when it holds kAnonymousPerAddress, and the oldest of the address holding
  // the most when all of them together hold AnonymousLimit.
  void makeAnonymousRoom(const std::string& addr);
  // Ends the oldest session of q that no login in progress pins; false when there is none.
  bool endOldestAnonymous(const std::string& addr, std::deque<std::weak_ptr<Session>>& q, const char* why);
  // Drops the entries of q that ended, logged in or changed hands.
  void pruneAnonymous(std::deque<std::weak_ptr<Session>>& q);
  // Forgets the sessions that have ended, logged in or changed hands (every ageing pass).
  void pruneAnonymous();

  std::shared_ptr<provider> provider_;
  config::SessionConfig* config_;
  std::shared_ptr<void> gcStop_;
  ClientAddress clientAddress_;  // set before the ageing task starts, never changed
  // Sessions created not logged in, per client address, oldest first, and their number (guarded by
  // the creation lock).
  std::unordered_map<std::string, std::deque<std::weak_ptr<Session>>> anonymous_;
  size_t anonymousCount_ = 0;
};

// NewSessionManager with conf.SessionProvider (sessions not logged in counted per clientAddress when
// given); on success the manager becomes the process-wide one. On error logs "init session error = %s".
Error InitSession(config::SessionConfig& conf, SessionManagerPtr& out, ClientAddress clientAddress = {});
// The process-wide session manager (nullptr before InitSession or with sessions switched off).
SessionManagerPtr ProcessSessionManager();
// The same for the calling thread's requests, without the process-wide lock or a count of its own:
// the thread keeps the manager it last saw until InitSession installs another (so an earlier one may
// live on until each thread that saw it asks again). The reference stays valid until the thread's
// next call.
const SessionManagerPtr& ThreadSessionManager();

// Text of a random id: n of the 62 letters and digits. Errors: "the Length of random bytes exceeds
// maximum" for n outside 1..256, "cannot get enough length random bytes" when the source fails.

}  // namespace ziv::core::sessions
