#include "ziv/server/poll/budget.h"

#include <algorithm>
#include <climits>
#include <functional>

#include "ziv/core/logs/logs.h"

namespace ziv::server::poll {

namespace logs = ziv::core::logs;

namespace {

// Takes one of a counter's units while it is below cap.
bool TakeBelow(std::atomic<int>& n, int cap) {
  int v = n.load();
  while (v < cap)
    if (n.compare_exchange_weak(v, v + 1)) return true;
  return false;
}

// The same in one step, for when nobody waits: the unit is taken and given back if the counter was
// at its cap already. A counter at its cap may then read one more for a moment; whoever reads it so
// finds no room, as the cap was reached, and a unit given back meanwhile is handed on by the locked
// path (Release dispatches what waits, and the one that gave its taken unit back tries again there).
bool TakeBelowAtOnce(std::atomic<int>& n, int cap) {
  if (n.fetch_add(1) < cap) return true;
  n.fetch_sub(1);
  return false;
}

}  // namespace

int64_t FairLevelOf(std::vector<int64_t> held, int64_t total) {
  std::sort(held.begin(), held.end());
  // Filled from the smallest up: each holds what it wants while that is no more than an even part of what
  // is left.
  for (size_t i = 0; i < held.size(); ++i) {
    const auto others = static_cast<int64_t>(held.size() - i);
    if (held[i] > total / others) return total / others;
    total -= held[i];
  }
  return INT64_MAX;
}

uint64_t FlowKey(std::string_view cookie) {
  if (cookie.empty()) return 0;
  uint64_t k = std::hash<std::string_view>{}(cookie);
  return k == 0 ? 1 : k;
}

// ---- records ----

Flow::~Flow() {
  std::lock_guard<std::mutex> lk(client_->flowsMu_);
  auto it = client_->flows_.find(key_);
  if (it != client_->flows_.end() && it->second.expired()) client_->flows_.erase(it);
}

Client::~Client() { Budget::Get().ForgetClient(this); }

FlowPtr Client::FlowOf(uint64_t key) {
  std::lock_guard<std::mutex> lk(flowsMu_);
  auto& w = flows_[key];
  if (FlowPtr f = w.lock()) return f;
  auto f = std::make_shared<Flow>(shared_from_this(), key);
  w = f;
  return f;
}

Client::Room Client::TryHold(size_t n) {
  if (n == 0) return Room::kHeld;
  Budget& b = Budget::Get();
  const auto k = static_cast<int64_t>(n);
  if (b.memHeld_.fetch_add(k) + k > b.MemoryLimit()) {
    b.memHeld_.fetch_sub(k);
    return Room::kTotal;
  }
  // The connections without an address cannot be told apart: only the total bounds them.
  if (held_.fetch_add(k) + k > b.MemoryShare() && !address_.empty()) {
    held_.fetch_sub(k);
    b.memHeld_.fetch_sub(k);
    return Room::kShare;
  }
  return Room::kHeld;
}

void Client::Unhold(size_t n) {
  if (n == 0) return;
  held_.fetch_sub(static_cast<int64_t>(n));
  Budget::Get().memHeld_.fetch_sub(static_cast<int64_t>(n));
}

Client::Room Held::Grow(size_t bytes) {
  const size_t want = Charge(bytes);
  const size_t had = charged_.load(std::memory_order_relaxed);
  if (want == had || !c_) return Client::Room::kHeld;
  if (want > had) {
    if (const auto r = c_->TryHold(want - had); r != Client::Room::kHeld) return r;
  } else {
    c_->Unhold(had - want);
  }
  charged_.store(want, std::memory_order_relaxed);
  return Client::Room::kHeld;
}

bool Held::Set(size_t bytes) { return Grow(bytes) == Client::Room::kHeld; }

void Held::Clear() {
  if (c_) c_->Unhold(charged_.exchange(0, std::memory_order_relaxed));
}

bool Held::SetMakingRoom(size_t bytes) {
  if (Grow(bytes) == Client::Room::kHeld) return true;
  Budget& b = Budget::Get();
  if (!b.spentTold_.exchange(true, std::memory_order_relaxed))
    logs::Warn("[server] the memory that requests may hold before their handlers run (%d bytes in all, %d per client "
               "address) is spent: request bodies of the client addresses that hold more than their share give way, "
               "the largest first",
               b.MemoryLimit(), b.MemoryShare());
  std::lock_guard<std::mutex> lk(b.roomMu_);
  // Each body given up has given back what it held: the loop ends with room, or with none left to ask.
  for (;;) {
    const Client::Room r = Grow(bytes);
    if (r == Client::Room::kHeld) return true;
    const auto had = static_cast<int64_t>(charged_.load(std::memory_order_relaxed));
    const int64_t want = c_->Held() + static_cast<int64_t>(Charge(bytes)) - had;
    const int64_t level = r == Client::Room::kShare ? 0 : b.FairLevel(c_, want);
    const bool asked =
        want > level
            ? b.gathered_.AskBackQuietest(c_)
            : b.gathered_.AskBackFirst([this, level](const Holder& h) -> std::optional<std::pair<int64_t, int64_t>> {
                const auto* c = static_cast<const Client*>(h.Group());
                if (!c || c == c_) return std::nullopt;
                const int64_t held = c->Held();
                if (held <= level) return std::nullopt;
                return std::pair<int64_t, int64_t>{held, h.Size()};
              });
    if (!asked) return false;
  }
}

// ---- the budget ----

Budget& Budget::Get() {
  static Budget* b = new Budget;  // lives as long as the process
  return *b;
}

size_t Budget::ClientCount() {
  std::lock_guard<std::mutex> lk(clientsMu_);
  return clients_.size();
}

ClientPtr Budget::ClientOf(std::string_view address) {
  std::lock_guard<std::mutex> lk(clientsMu_);
  auto& e = clients_[std::string(address)];
  if (ClientPtr c = e.w.lock()) return c;
  auto c = std::make_shared<Client>(std::string(address));
  e.w = c;
  e.raw = c.get();
  return c;
}

void Budget::ForgetClient(Client* c) {
  std::lock_guard<std::mutex> lk(clientsMu_);
  auto it = clients_.find(c->address_);
  if (it != clients_.end() && it->second.raw == c) clients_.erase(it);
}

int64_t Budget::FairLevel(const Client* self, int64_t want) {
  std::vector<int64_t> held;
  {
    std::lock_guard<std::mutex> lk(clientsMu_);
    held.reserve(clients_.size() + 1);
    for (const auto& kv : clients_) {
      if (kv.second.raw == self) continue;
      if (const int64_t h = kv.second.raw->held_.load(std::memory_order_relaxed); h > 0) held.push_back(h);
    }
  }
  held.push_back(want);
  return FairLevelOf(std::move(held), MemoryLimit());
}

int Budget::ClientShare() const { return std::max(1, size_.load() / 4); }
int Budget::FlowShare() const { return std::max(1, size_.load() / 8); }

int Budget::ShareOf(const Client& c) const { return c.address_.empty() ? INT_MAX : ClientShare(); }
int Budget::ShareOf(const Flow& f) const { return f.key_ == 0 ? INT_MAX : FlowShare(); }

template <bool kAtOnce>
bool Budget::TryTake(Flow& f) {
  constexpr auto take = kAtOnce ? TakeBelowAtOnce : TakeBelow;
  Client& c = *f.client_;
  if (!take(f.running_, ShareOf(f))) return false;
  if (!take(c.running_, ShareOf(c))) {
    f.running_.fetch_sub(1);
    return false;
  }
  if (!take(running_, size_.load())) {
    c.running_.fetch_sub(1);
    f.running_.fetch_sub(1);
    return false;
  }
  return true;
}

void Budget::SetSize(int n) {
  size_.store(n < 1 ? 1 : n);
  // A larger budget lets waiting work go at once.
  std::lock_guard<std::mutex> lk(mu_);
  DispatchLocked();
}

void Budget::RingLocked(const std::shared_ptr<Flow>& f) {
  if (f->ringed_ || f->parked_ || f->waitingCount_ == 0) return;
  f->ringed_ = true;
  ring_.push_back(f);
}

bool Budget::AcquireOrQueue(Flow& f, Task* t) {
  // Nobody waits: take a unit when there is room.
  if (queued_.load() == 0 && TryTake<true>(f)) return true;
  std::lock_guard<std::mutex> lk(mu_);
  // Units that are free while others wait are units those others may not take (their shares are
  // full): a flow with room of its own takes one.
  if (TryTake(f)) return true;
  f.waiting_.Push(t);
  ++f.waitingCount_;
  queued_.fetch_add(1);
  RingLocked(f.shared_from_this());
  // A unit returned while this task queued up.
  DispatchLocked();
  return false;
}

void Budget::Release(Flow& f) {
  Client& c = *f.client_;
  f.running_.fetch_sub(1);
  c.running_.fetch_sub(1);
  running_.fetch_sub(1);
  if (queued_.load() == 0) return;
  std::lock_guard<std::mutex> lk(mu_);
  // The flows that waited for their address's share take their turns before this flow's next.
  if (!c.parked_.empty() && c.running_.load() < ShareOf(c)) {
    std::vector<std::shared_ptr<Flow>> parked;
    parked.swap(c.parked_);
    for (auto& p : parked) {
      p->parked_ = false;
      RingLocked(p);
    }
  }
  RingLocked(f.shared_from_this());
  DispatchLocked();
}

void Budget::DispatchLocked() {
  size_t skipped = 0;  // flows looked at without taking a unit, in a row
  while (!ring_.empty() && running_.load() < size_.load() && skipped < ring_.size()) {
    std::shared_ptr<Flow> f = std::move(ring_.front());
    ring_.pop_front();
    f->ringed_ = false;
    if (f->waitingCount_ == 0) continue;
    Client& c = *f->client_;
    if (f->running_.load() >= ShareOf(*f)) continue;  // back in the round when one of its units returns
    if (c.running_.load() >= ShareOf(c)) {
      // Back in the round when a unit of its address returns.
      f->parked_ = true;
      c.parked_.push_back(std::move(f));
      continue;
    }
    if (!TryTake(*f)) {
      // Taken meanwhile by work that did not queue: try the next flow.
      RingLocked(f);
      ++skipped;
      continue;
    }
    skipped = 0;
    Task* t = f->waiting_.Pop();
    --f->waitingCount_;
    queued_.fetch_sub(1);
    RingLocked(f);
    Pool::Get().Post(t);
  }
}

void Budget::SetMemoryLimit(int64_t total) { memLimit_.store(total < 0 ? 0 : total); }

}  // namespace ziv::server::poll
