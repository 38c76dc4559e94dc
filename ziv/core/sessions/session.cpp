/*
 * Keeps a session's values, id, lifetime and login count, and writes values through to the session
 * store. A write changes the map under valuesMu_ and also goes to the store under the session's
 * current id; a read tries the map first and asks the store only on a miss. The id and destroy
 * reason sit behind idMu_, while the lifetime, pins and login word are atomics. The provider
 * supplies the clock, the state lifetimes and the store.
 */
#include "ziv/core/sessions/session.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ziv/core/sessions/provider.h"

namespace ziv::core::sessions {

namespace {
uint64_t NextSidGen() {
  static std::atomic<uint64_t> last{0};
  // Numbering starts at 1, so the gen 0 of an unused Kept entry in ThreadSessionID matches no
  // session.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

SlotKey::SlotKey(std::string name) : name_(std::move(name)) {
  static std::atomic<int> last{0};
  // The first eight keys draw 0 to 7; the ninth draws 8 and gets -1, which held treats as a
  // look-up by name.
  const int n = last.fetch_add(1, std::memory_order_relaxed);
  slot_ = n < kSlotKeys ? n : -1;
}

Session::Session(std::shared_ptr<provider> p, std::string sid, int64_t now, int64_t lifeTime)
    : provider_(std::move(p)), timeAccessed_(now), lifeTime_(lifeTime), sidGen_(NextSidGen()), sid_(std::move(sid)) {}

void Session::Set(const std::string& key, Value value) {
  std::pair<std::string, Value> one{key, std::move(value)};
  store(std::span(&one, 1));
}

void Session::store(std::span<std::pair<std::string, Value>> values) {
  {
    std::unique_lock lk(valuesMu_);
    for (const auto& [k, v] : values) values_[k] = v;
  }
  provider_->Store().SetMany(ThreadSessionID(), values);
}

bool Session::SetIfChanged(const std::string& key, Value value) {
  const ValueSpec one{&key, false, 0, {}, &value};
  return SetIfChanged(std::span(&one, 1)) == 1;
}

size_t Session::SetIfChanged(std::span<const std::pair<std::string, Value>> values) {
  size_t n = 0;
  // Twenty values go as groups of 8, 8 and 4. The specs only point into the caller's pairs, so no
  // value is copied until it proves different.
  for (size_t at = 0; at < values.size(); at += kValueGroup) {
    ValueSpec wanted[kValueGroup];
    const auto group = values.subspan(at, std::min(kValueGroup, values.size() - at));
    for (size_t i = 0; i < group.size(); ++i) wanted[i] = {&group[i].first, false, 0, {}, &group[i].second};
    n += SetIfChanged(std::span<const ValueSpec>(wanted, group.size()));
  }
  return n;
}

// Needs valuesMu_ held exclusively, because a miss writes slotValues_. A null slot leads to the
// search by name, which also finds a value that Set inserted without filling the slot.
inline Value* Session::held(const ValueSpec& v) {
  const bool numbered = v.slot >= 0 && v.slot < SlotKey::kSlotKeys;
  if (numbered && slotValues_[v.slot]) [[likely]] return slotValues_[v.slot];
  return lookUp(v, numbered);
}

Value* Session::lookUp(const ValueSpec& v, bool numbered) {
  auto it = values_.find(*v.key);
  Value* found = it == values_.end() ? nullptr : &it->second;
  if (numbered) slotValues_[v.slot] = found;
  return found;
}

namespace {
// Up to Session::kValueGroup pairs for the store, made one by one: the unused places cost nothing.
class MadePairs {
 public:
  MadePairs() {}
  ~MadePairs() { std::destroy_n(items_, n_); }
  MadePairs(const MadePairs&) = delete;
  MadePairs& operator=(const MadePairs&) = delete;
  std::pair<std::string, Value>& Add(const std::string& key, Value value) {
    // n_ grows only after the pair is built, so the destructor never touches a half-made one. The
    // caller must add at most kValueGroup pairs.
    std::construct_at(&items_[n_], key, std::move(value));
    return items_[n_++];
  }
  std::span<std::pair<std::string, Value>> Items() { return {items_, n_}; }

 private:
  union {
    std::pair<std::string, Value> items_[Session::kValueGroup];
  };
  size_t n_ = 0;
};
}  // namespace

size_t Session::SetIfChanged(std::span<const ValueSpec> values) {
  if (values.size() > kValueGroup) {
    return SetIfChanged(values.first(kValueGroup)) + SetIfChanged(values.subspan(kValueGroup));
  }
  MadePairs made;
  {
    std::unique_lock lk(valuesMu_);
    for (const ValueSpec& v : values) {
      Value* cur = held(v);
      // A key given twice in one group is compared with what the first entry just wrote: with 0
      // held, 1 then 2 stores both, and 1 then 1 stores one.
      if (cur && v.Is(*cur)) continue;
      const auto& m = made.Add(*v.key, v.Make());
      if (cur) {
        *cur = m.second;
      } else {
        cur = &values_.emplace(m).first->second;
        if (v.slot >= 0 && v.slot < SlotKey::kSlotKeys) slotValues_[v.slot] = cur;
      }
    }
  }
  const auto items = made.Items();
  if (!items.empty()) provider_->Store().SetMany(ThreadSessionID(), items);
  return items.size();
}

std::optional<Value> Session::Swap(const std::string& key, Value value) {
  std::unique_lock lk(valuesMu_);
  std::optional<Value> old;
  auto it = values_.find(key);
  if (it != values_.end()) {
    old = std::move(it->second);
  } else {
    old = provider_->Store().Get(ThreadSessionID(), key);
  }
  values_[key] = value;
  // Under the lock, so the store keeps the values in the order they were swapped.
  provider_->Store().Set(ThreadSessionID(), key, std::move(value));
  return old;
}

void Session::SetLifeTime(int64_t seconds) {
  if (seconds == 0) {
    lifeTime_.store(kMarked);
    return;
  }
  setLifeTimeUnlessMarked(seconds);
}

void Session::MarkForRemovalUnlessLoggedIn() {
  std::lock_guard lk(stateMu_);
  if (!Pinned() && state_.load() == kStateCreated) SetLifeTime(0);
}

// A failed exchange reloads cur, so a mark set between the load and the exchange ends the loop and
// stays. A 0 passed here is not seen by MarkedForRemoval.
void Session::setLifeTimeUnlessMarked(int64_t seconds) {
  int64_t cur = lifeTime_.load();
  while (cur != kMarked && !lifeTime_.compare_exchange_weak(cur, seconds)) {
  }
}

int64_t Session::GetLifeTime() const {
  const int64_t l = lifeTime_.load();
  return l == kMarked ? 0 : l;
}

bool Session::BeginLogin() {
  uint32_t cur = login_.load();
  do {
    // Both flags lie above the 30-bit set-up count, so adding 1 leaves them alone; a failed
    // exchange reloads cur and tests them again.
    if (cur & (kEndWaits | kEnded)) return false;
  } while (!login_.compare_exchange_weak(cur, cur + 1));
  return true;
}

// With two set-ups running and an end waiting, the first call drops the count to 1 and returns
// kUndone; the second finds none left, replaces the whole word with kEnded and returns kUndo. With
// no end waiting, the count drops and the answer is kMade.
Session::LoginEnd Session::LoginDone() {
  uint32_t cur = login_.load();
  for (;;) {
    if (cur & kEnded) return LoginEnd::kUndone;  // never while a set-up counts, kept for safety
    const uint32_t left = (cur & kSetUps) - 1;
    // The last set-up of those an end waited for takes the undoing.
    const uint32_t next = (cur & kEndWaits) && left == 0 ? kEnded : cur - 1;
    if (login_.compare_exchange_weak(cur, next)) {
      if (!(cur & kEndWaits)) return LoginEnd::kMade;
      return next == kEnded ? LoginEnd::kUndo : LoginEnd::kUndone;
    }
  }
}

bool Session::TakeLogout() {
  uint32_t cur = login_.load();
  for (;;) {
    if (cur & (kEndWaits | kEnded)) return false;
    // With no set-up running, this caller does the undoing. Otherwise the count stays and
    // kEndWaits is added, which turns later callers away.
    const uint32_t next = (cur & kSetUps) ? cur | kEndWaits : kEnded;
    if (login_.compare_exchange_weak(cur, next)) return next == kEnded;
  }
}

void Session::Unpin() {
  if (pins_.fetch_sub(1) == 1) provider_->UpdateAccessTime(*this);
}

std::optional<Value> Session::Get(const std::string& key) const {
  return Read(key, [](const Value* v) { return v ? std::optional<Value>(*v) : std::nullopt; });
}

std::optional<Value> Session::stored(const std::string& key) const { return provider_->Store().Get(ThreadSessionID(), key); }

std::string Session::SessionID() const {
  std::lock_guard lk(idMu_);
  return sid_;
}

const std::string& Session::ThreadSessionID() const {
  // A number names one id of one session only, so a match is the id itself. A thread keeps the ids of
  // a few sessions, each in the place its number falls on: a loop thread serves the requests of every
  // session by turns.
  struct Kept {
    uint64_t gen = 0;
    std::string sid;
  };
  thread_local std::array<Kept, 8> kept;
  const uint64_t now = sidGen_.load(std::memory_order_acquire);
  Kept& k = kept[now % kept.size()];
  if (k.gen != now) {
    std::lock_guard lk(idMu_);
    k.sid = sid_;
    // Text and number are read under the lock that setSid holds, so they belong together even if
    // the id changed after the load above.
    k.gen = sidGen_.load(std::memory_order_relaxed);
  }
  return k.sid;
}

void Session::setSid(std::string sid) {
  std::lock_guard lk(idMu_);
  sid_ = std::move(sid);
  sidGen_.store(NextSidGen(), std::memory_order_release);
}

void Session::UpdateState(int64_t state) { provider_->UpdateState(*this, state); }

// With 3600 s for the state, 600 s of its own, last access at 1000 and the clock at 1200, the
// shorter lifetime counts: 1000 - 1200 + 600 leaves 400. An own lifetime of 0 sets no limit here,
// and a marked session reads 0 too, so the mark is tested separately.
int64_t Session::GetRemainTime() const {
  int64_t l = provider_->GetLifeTime(state_.load());
  const int64_t own = GetLifeTime();
  if (own != 0 && own < l) l = own;
  // Saturating: a lifetime near the 64-bit limits gives the nearest limit, never a wrapped value.
  int64_t left = 0;
  if (__builtin_sub_overflow(timeAccessed_.load(), provider_->Now(), &left)) return l < 0 ? INT64_MIN : INT64_MAX;
  if (__builtin_add_overflow(left, l, &left)) return l < 0 ? INT64_MIN : INT64_MAX;
  return left;
}

void Session::SetDestroyReason(Reason r) {
  std::lock_guard lk(idMu_);
  destroyReason_ = std::move(r);
}

Reason Session::GetDestroyReason() const {
  std::lock_guard lk(idMu_);
  return destroyReason_;
}

}  // namespace ziv::core::sessions
