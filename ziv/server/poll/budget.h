#pragma once
// What clients may make the web server spend: the budget of handlers running at once, shared fairly
// between client addresses and their sessions, and the memory that requests hold before and while
// they run (request heads, HTTP/2 header blocks, bodies read ahead), bounded per client address and
// in total.
//
// Every connection belongs to the record of its client address (Client), kept while any connection
// of that address is open. A request runs in the flow (Flow) of its session, named by the request's
// Cookie field (flow 0: no cookie). A handler takes a unit of the budget before it runs:
//   - a flow holds at most FlowShare() units and a client address at most ClientShare(), so no session
//     and no address takes the whole budget (the connections without an address, which cannot be told
//     apart, share one record that only the budget itself bounds);
//   - work beyond the budget or beyond its share waits its turn, holding no thread; the turns go round
//     the waiting flows one after another, not in arrival order.
// Memory: a request may hold kFreeHold bytes without asking; what it holds beyond that is counted
// against its address's share (MemoryShare()) and the total (MemoryLimit()), and what would pass
// either is refused (the connection answers 431, an HTTP/2 stream is reset). Request bodies gathered in
// memory before their handlers run give way: while one waits for its client it is a holder of the
// budget's list (Gathered()). When the total is spent, the addresses share it fairly (FairLevel: those
// that hold less than an even part leave the rest to the others); a request whose address stays within
// its fair part with the room it needs has that room made from the bodies of the addresses over theirs,
// the largest holders first, as many as the bytes need (Held::SetMakingRoom). An address over its part
// makes room only from its own bodies.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ziv/server/poll/holders.h"
#include "ziv/server/poll/pool.h"

namespace ziv::server::poll {

class Budget;
class Client;

// The share of one session of a client address in the handler budget.
class Flow : public std::enable_shared_from_this<Flow> {
 public:
  Flow(std::shared_ptr<Client> c, uint64_t key) : client_(std::move(c)), key_(key) {}
  ~Flow();
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;
  Client& GetClient() const { return *client_; }
  uint64_t Key() const { return key_; }
  int Running() const { return running_.load(); }

 private:
  friend class Budget;
  const std::shared_ptr<Client> client_;
  const uint64_t key_;
  // Taken and given back by every request, on any thread: on a line of its own, so that reading the
  // fields above (and below) does not fetch it.
  alignas(64) std::atomic<int> running_{0};
  // Guarded by the budget's lock.
  TaskQueue waiting_;
  int waitingCount_ = 0;
  bool ringed_ = false;  // in the round of flows that may take a unit
  bool parked_ = false;  // waits for a unit of its client address
};

// One client address: its connections' share of the handler budget and of the memory they hold.
class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(std::string address) : address_(std::move(address)) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "" for connections without a client address.
  const std::string& Address() const { return address_; }
  // The flow of a session of this address (key: FlowKey of the request's Cookie field).
  std::shared_ptr<Flow> FlowOf(uint64_t key);
  int Running() const { return running_.load(); }

  // Memory held by this address's requests beyond their free part. Hold is false (and holds nothing)
  // when n more bytes would pass the address's share or the total; TryHold says which.
  enum class Room { kHeld, kShare, kTotal };
  Room TryHold(size_t n);
  bool Hold(size_t n) { return TryHold(n) == Room::kHeld; }
  void Unhold(size_t n);
  int64_t Held() const { return held_.load(); }

 private:
  friend class Budget;
  friend class Flow;
  const std::string address_;
  alignas(64) std::atomic<int> running_{0};  // as Flow's
  alignas(64) std::atomic<int64_t> held_{0};
  std::mutex flowsMu_;
  std::unordered_map<uint64_t, std::weak_ptr<Flow>> flows_;
  // Guarded by the budget's lock: flows that wait only because this address holds its share.
  std::vector<std::shared_ptr<Flow>> parked_;
};

using ClientPtr = std::shared_ptr<Client>;
using FlowPtr = std::shared_ptr<Flow>;

// The flow key of a request's Cookie field (0 for none).
uint64_t FlowKey(std::string_view cookie);

// The fair part of `total` for each of the holders of `held` (each what one wants): an even part, where
// those that want less than it leave what they do not want to the others; INT64_MAX when all of them fit.
int64_t FairLevelOf(std::vector<int64_t> held, int64_t total);

// A request may hold this much without counting against its address (a usual head and a small body).
inline constexpr size_t kFreeHold = 16 * 1024;

// What one request (or one HTTP/2 connection's pending streams) holds of its client's memory share.
// Used by the connection's holder only, but for Clear, which the budget's list may call from another
// thread when the request's body gives way (never while the holder is busy with it).
class Held {
 public:
  Held() = default;
  ~Held() { Clear(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  void SetClient(Client* c) {
    Clear();
    c_ = c;
  }
  // The request holds `bytes` now: false when the growth cannot be held (nothing changes then).
  bool Set(size_t bytes);
  // As Set, but a growth that does not fit is made room for: request bodies gathered in memory that
  // wait for their clients are given up, as many as the bytes need. While this client address stays
  // within its fair part of the total (Budget::FairLevel) they are bodies of the addresses over theirs,
  // the address holding the most first, then its largest body, then the one quiet for the longest; else
  // (or when the address's own share is what is spent) this address's own, the quietest first. False
  // (nothing changes) when there are none to give way.
  bool SetMakingRoom(size_t bytes);
  // Gives back everything.
  void Clear();
  size_t Charged() const { return charged_.load(std::memory_order_relaxed); }

 private:
  Client::Room Grow(size_t bytes);
  // What the request holds of its client's memory when it holds `bytes`.
  static size_t Charge(size_t bytes) { return bytes > kFreeHold ? bytes - kFreeHold : 0; }
  Client* c_ = nullptr;
  std::atomic<size_t> charged_{0};
};

class Budget {
 public:
  // The process's budget.
  static Budget& Get();

  // The record of a client address (one per address while any holder keeps it).
  ClientPtr ClientOf(std::string_view address);
  // Client addresses with a record now.
  size_t ClientCount();

  // ---- handlers running at once ----
  void SetSize(int n);
  int Size() const { return size_.load(); }
  // Units one client address, and one of its sessions, may hold at once.
  int ClientShare() const;
  int FlowShare() const;
  // True: a unit is taken for f and t may run now (the caller runs or posts it). False: t waits its
  // turn and is posted, with the unit, when one comes free.
  bool AcquireOrQueue(Flow& f, Task* t);
  // Returns f's unit (it goes to the next waiting flow in turn).
  void Release(Flow& f);
  int Running() const { return running_.load(); }
  int Queued() const { return queued_.load(); }

  // ---- memory ----
  // The total that requests may hold beyond their free parts; an address's share is an eighth of it.
  void SetMemoryLimit(int64_t total);
  int64_t MemoryLimit() const { return memLimit_.load(); }
  int64_t MemoryShare() const { return memLimit_.load() / 8; }
  int64_t MemoryHeld() const { return memHeld_.load(); }
  // The fair part of the total for each client address once `self` holds `want`: an even part, where the
  // addresses that hold less than it leave what they do not hold to the others (INT64_MAX when all of
  // them fit in the total).
  int64_t FairLevel(const Client* self, int64_t want);
  // Request bodies gathered in memory that wait for their clients (their connections' holders, grouped
  // by their Client records): asked back, a body is given up and its request's memory given back.
  Holders& Gathered() { return gathered_; }

 private:
  friend class Client;
  friend class Flow;
  friend class Held;
  Budget() = default;
  int ShareOf(const Flow& f) const;
  int ShareOf(const Client& c) const;
  // Takes a unit for f when f, its client and the budget have room (kAtOnce: see TakeBelowAtOnce).
  template <bool kAtOnce = false>
  bool TryTake(Flow& f);
  // Under mu_: hands free units to waiting flows, in turn.
  void DispatchLocked();
  void RingLocked(const std::shared_ptr<Flow>& f);
  void ForgetClient(Client* c);

  std::atomic<int> size_{1000}, queued_{0};
  alignas(64) std::atomic<int> running_{0};  // as Flow's
  alignas(64) std::mutex mu_;
  std::deque<std::shared_ptr<Flow>> ring_;  // flows that wait and may take a unit, in turn

  std::atomic<int64_t> memLimit_{int64_t{150} << 20 >> 3}, memHeld_{0};
  Holders gathered_;
  std::atomic<bool> spentTold_{false};
  // One request makes room at a time: two at once would give up bodies for the same bytes.
  std::mutex roomMu_;

  // The records by address. raw is the record itself, read under the lock: a record being destroyed
  // waits for the lock to leave the map, so it is whole while it is found there.
  struct Entry {
    std::weak_ptr<Client> w;
    Client* raw = nullptr;
  };
  std::mutex clientsMu_;
  std::unordered_map<std::string, Entry> clients_;
};

}  // namespace ziv::server::poll
