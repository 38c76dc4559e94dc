#pragma once
// A browser session of the web interface: a random id carried in a cookie, a state (created or
// logged in), a lifetime, and the values the services attach to it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/rt/error.h"
#include "ziv/core/sessions/db/value.h"

namespace ziv::core::sessions {

using Value = db::Value;
using ValueKind = db::ValueKind;
using ConcurrentMap = db::ConcurrentMap;
using db::ErrDataTypeAssert;

// Why a session ended; kReasonTimeout when an ageing pass ended it.
using Reason = std::string;
inline constexpr const char* kReasonTimeout = "SESSION_TIMEOUT";

// Session states.
inline constexpr int64_t kStateCreated = 0;
inline constexpr int64_t kStateLogin = 1;
inline constexpr int64_t kStatePending = 2;
inline constexpr int64_t kStateNum = 3;

class provider;

// A key named by a static object of the code that writes it on every request (the connection values
// of SetSession). Each such key takes a number of its own, never reused; a session remembers where it
// holds the value of each numbered key, so a request that writes it finds it without a look-up by
// name. Keys made beyond kSlotKeys get no number and are looked up by name.
class SlotKey {
 public:
  static constexpr int kSlotKeys = 8;
  explicit SlotKey(std::string name);
  SlotKey(const SlotKey&) = delete;
  SlotKey& operator=(const SlotKey&) = delete;
  const std::string& Name() const { return name_; }
  // The key's number, or -1.
  int Slot() const { return slot_; }

 private:
  std::string name_;
  int slot_;
};

// A value for SetIfChanged, compared with the session's before it is made: *value when given, else
// Value::Text(text) when isText, else Value::Int(i). slot: the SlotKey number of the key, or -1.
struct ValueSpec {
  const std::string* key = nullptr;
  bool isText = false;
  int64_t i = 0;
  std::string_view text;
  const Value* value = nullptr;
  int slot = -1;
  bool Is(const Value& v) const { return value ? v == *value : isText ? v.IsText(text) : v.IsInt(i); }
  Value Make() const { return value ? *value : isText ? Value::Text(std::string(text)) : Value::Int(i); }
};

class Session {
 public:
  Session(std::shared_ptr<provider> p, std::string sid, int64_t now, int64_t lifeTime);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Stores the value in the session and in the session store.
  void Set(const std::string& key, Value value);
  // Set, only when the session holds another value under the key (or none). A request that brings
  // the values of the previous one leaves the store alone. True when it stored.
  bool SetIfChanged(const std::string& key, Value value);
  // The same for several keys, in groups of kValueGroup: a group's keys are compared and the changed
  // ones replaced in the session under one lock, then stored in the store in order, in one call.
  // How many were stored.
  static constexpr size_t kValueGroup = 8;
  size_t SetIfChanged(std::span<const std::pair<std::string, Value>> values);
  // The same, with each value made only when it is to be stored.
  size_t SetIfChanged(std::span<const ValueSpec> values);
  // Stores the value and returns the one it replaced, in one step: of several callers swapping the
  // same key at once, exactly one gets any given earlier value.
  std::optional<Value> Swap(const std::string& key, Value value);
  // The value; nothing for a key neither the session nor the store has; the store's error value
  // (Kind() == kError, text "DB not exist the sid") once the session's store entry is gone.
  std::optional<Value> Get(const std::string& key) const;
  // Get without the copy: returns read(v) for a pointer to the value (null: none), called while the
  // session holds it (under its read lock: read must not call the session).
  template <class F>
  auto Read(const std::string& key, F&& read) const {
    {
      std::shared_lock lk(valuesMu_);
      auto it = values_.find(key);
      if (it != values_.end()) return read(&it->second);
    }
    const std::optional<Value> v = stored(key);
    return read(v ? &*v : nullptr);
  }

  std::string SessionID() const;
  // The id as the calling thread last read it, read again (under the id's lock) only when it changed
  // since: a thread serving one session's requests takes no lock and makes no copy for it. The
  // reference stays valid until the thread's next call (which may change the text it names).
  const std::string& ThreadSessionID() const;
  int64_t GetState() const { return state_.load(); }
  // A new state: access time now, the state's lifetime as own lifetime. The same state: nothing.
  // Taken under the session's state lock, which the ends decided by the state take too.
  void UpdateState(int64_t state);
  // Own lifetime in seconds. 0 marks the session for removal, and the mark is final: look-ups find
  // the session gone at once, a later lifetime (or state) change leaves it marked, and the next ageing
  // pass ends it even while a request holds it pinned.
  void SetLifeTime(int64_t seconds);
  // SetLifeTime(0) while the session is in the created state and no request pins it (a login waiting
  // for its verdict), decided under the state lock: a login that sets the logged-in state meanwhile
  // keeps its session, as does one that pinned it before.
  void MarkForRemovalUnlessLoggedIn();
  // Own lifetime; 0 once marked for removal.
  int64_t GetLifeTime() const;
  bool MarkedForRemoval() const { return lifeTime_.load() == kMarked; }
  // Seconds left before the session expires (negative when run out but not yet aged).
  int64_t GetRemainTime() const;
  void SetDestroyReason(Reason r);
  Reason GetDestroyReason() const;

  // Last access on the uptime clock (whole seconds).
  int64_t TimeAccessed() const { return timeAccessed_.load(); }

  // A pinned session is kept while a request of it waits for a peer: ageing passes it by and the
  // request look-up finds it however long it waited. Pins nest; Unpin of the last one renews the
  // access time. Use SessionPin.
  void Pin() { pins_.fetch_add(1); }
  void Unpin();
  bool Pinned() const { return pins_.load() > 0; }
  bool UnNotify() const { return unNotify_.load(); }

  // What a login sets up for its session (the login callbacks) is undone (the logout callbacks) once
  // per session end, whichever side ends it, and only after every set-up running then has finished. A
  // login calls BeginLogin before its set-up (false: the session's end came first; set nothing up) and
  // LoginDone after it. An end calls TakeLogout: true for exactly one caller per session; false while
  // set-ups run, whose last LoginDone then leaves the undoing to its login.
  enum class LoginEnd {
    kMade,     // the login stands
    kUndo,     // an end came while set-ups ran and this was the last: its caller runs the undoing
    kUndone,   // an end came meanwhile; the undoing is another's (a set-up still running, or done)
  };
  bool BeginLogin();
  LoginEnd LoginDone();
  bool TakeLogout();

 private:
  friend class provider;
  // Stores the values in order: the session's under one exclusive lock, then the store's in one call.
  void store(std::span<std::pair<std::string, Value>> values);
  void setSid(std::string sid);
  // Sets the own lifetime unless the session is marked for removal (a 0 here is a lifetime, not the mark).
  void setLifeTimeUnlessMarked(int64_t seconds);
  // The store's value under key (for a key the session does not hold).
  std::optional<Value> stored(const std::string& key) const;
  // The value held under v's key, or null (under valuesMu_).
  Value* held(const ValueSpec& v);
  // held for a key not found through its slot: by name (and kept in the slot when numbered).
  Value* lookUp(const ValueSpec& v, bool numbered);

  // The own lifetime of a session marked for removal.
  static constexpr int64_t kMarked = INT64_MIN;
  // login_: the number of login set-ups running, with a flag for an end that came while they ran (left
  // to the last of them) and one for the undoing taken (final).
  static constexpr uint32_t kEndWaits = 1u << 30, kEnded = 1u << 31, kSetUps = kEndWaits - 1;

  // The threads serving a session's requests read the first group on every request and write it
  // rarely; the two locks, taken by every request, have cache lines of their own, so that taking one
  // on one CPU does not make the other CPUs fetch the fields they only read.
  std::shared_ptr<provider> provider_;
  std::atomic<int64_t> timeAccessed_;
  std::atomic<int64_t> state_{kStateCreated};
  std::atomic<int64_t> lifeTime_;
  std::atomic<bool> unNotify_{false};
  // Where the logins and the end of the session stand (kEndWaits and the others).
  std::atomic<uint32_t> login_{0};
  std::atomic<int> pins_{0};
  // Changes with sid_ (under idMu_); no two ids of any sessions share a number.
  std::atomic<uint64_t> sidGen_;
  // The state lock: a state change, and an end that the state and the pins decide (a session not
  // logged in ended to make room), each run whole under it. Taken only at those rare moments.
  mutable std::mutex stateMu_;
  alignas(64) mutable std::mutex idMu_;  // guards sid_ and destroyReason_
  std::string sid_;
  Reason destroyReason_;
  alignas(64) mutable std::shared_mutex valuesMu_;
  std::unordered_map<std::string, Value> values_;
  // Where values_ holds the value of each numbered SlotKey (null: not looked up yet). Values are never
  // erased and the map's nodes never move, so a pointer stays valid as long as the session.
  Value* slotValues_[SlotKey::kSlotKeys] = {};
};

using SessionPtr = std::shared_ptr<Session>;

// Pins a session for its own lifetime (nothing for a null session).
class SessionPin {
 public:
  explicit SessionPin(SessionPtr s) : s_(std::move(s)) {
    if (s_) s_->Pin();
  }
  ~SessionPin() {
    if (s_) s_->Unpin();
  }
  SessionPin(const SessionPin&) = delete;
  SessionPin& operator=(const SessionPin&) = delete;

 private:
  SessionPtr s_;
};

}  // namespace ziv::core::sessions
