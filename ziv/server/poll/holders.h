#pragma once
// Holders of something that clients make the process hold (descriptors, memory) and that may stop taking
// or sending what they asked for. While a holder's client is quiet, what it holds may be asked back for a
// newcomer: the list asks the one quiet for the longest first, never one that is being served.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ziv::server::poll {

class Holders;

// Something through which a client holds a share of what a list stands for. What it holds may be asked
// back while it is quiet (Quiet), never while it is busy. Owned through shared_ptr (Keep); it leaves the
// list (Leave) before what it holds is given back, and its class's destructor leaves it first thing (the
// list may call it until then; this base does not).
class Holder {
 public:
  // group: what the list may ask back of its holders only (Holders::AskBackQuietest), or null.
  explicit Holder(Holders& list, const void* group = nullptr) : list_(list), group_(group) {}
  virtual ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // What it holds may be asked back from now on: its client has taken (or sent) nothing since sinceNs
  // (Pool::NowNs's clock). The first call puts it in the list. False once it was asked back.
  bool Quiet(int64_t sinceNs);
  // Its client took something at nowNs: it counts as quiet since then (no effect unless quiet).
  void Touch(int64_t nowNs);
  // It is being served: nothing is asked back meanwhile. False once it was.
  bool Busy();
  bool AskedBack() const { return since_.load(std::memory_order_relaxed) == kAskedBack; }
  // Out of the list (no effect when not in it).
  void Leave();
  // The group given at its making.
  const void* Group() const { return group_; }
  // How much it would give back (for lists that ask the largest first; read on any thread): 0 unless told.
  virtual int64_t Size() const { return 0; }

 protected:
  // Asked back (once, on any thread, holding no lock of the list): starts to end without waiting for
  // it. Never called while the holder is busy.
  virtual void GiveBack() = 0;
  // A reference that keeps the holder alive while it is asked back; null once it is being destroyed.
  virtual std::shared_ptr<void> Keep() = 0;

 private:
  friend class Holders;
  static constexpr int64_t kAskedBack = -1;
  Holders& list_;
  const void* const group_;
  // > 0: quiet since then; 0: busy; kAskedBack.
  std::atomic<int64_t> since_{0};
  // In the list: the links under the list's lock; mayBeListed_ the owner's own note (no lock needed
  // to find that it never was).
  Holder *prev_ = nullptr, *next_ = nullptr;
  bool listed_ = false;
  bool mayBeListed_ = false;
};

class Holders {
 public:
  Holders() = default;
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;

  // Asks the holder quiet for the longest (of `group`'s when given) to give back what it holds; false
  // when none is quiet.
  bool AskBackQuietest(const void* group = nullptr);
  // Where a holder stands in the order of asking (the larger first), or nullopt when it is not to be
  // asked. Called under the list's lock, on the holders while they are in it.
  using Rank = std::function<std::optional<std::pair<int64_t, int64_t>>(const Holder&)>;
  // Asks the quiet holder that ranks first (the quietest among equals) to give back what it holds; false
  // when none is quiet and ranked.
  bool AskBackFirst(const Rank& rank);

 private:
  friend class Holder;
  void Link(Holder& h);
  void Unlink(Holder& h);
  void UnlinkLocked(Holder& h);

  std::mutex mu_;
  Holder* head_ = nullptr;  // the list of holders (under mu_)
};

}  // namespace ziv::server::poll
