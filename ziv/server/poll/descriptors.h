#pragma once
// The descriptors that clients make the process hold: a socket per connection and a descriptor per file
// whose part of an answer is being sent (an HTTP/1.1 answer's own, an HTTP/2 file's shared one). They
// come out of the process's descriptor limit as it is now (the limit may be lowered while the process
// runs: it is read again on every tick of the pool's monitor, and at once when a descriptor could not be
// had), less a reserve for what the process holds itself: the listeners and the loops, the master's
// channels, the device services' channels, logs, and the files that running handlers open.
//
// When the budget is spent, a newcomer (an accepted connection, an answer's file) takes the place of the
// holder that its client has left quiet for the longest: an HTTP/1.1 answer waiting for room for its rest,
// an HTTP/2 file that no stream has read from for the longest. The holder is asked to give its
// descriptors back (its connection is shut down and closed, its streams are reset and let go of the
// file), mostly before the newcomer goes ahead; one that another thread holds at that moment closes a
// moment later, and counts until then (within the reserve).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/rt/chan.h"
#include "ziv/server/poll/holders.h"

namespace ziv::server::poll {

// Its holders: an HTTP/1.1 answer waiting for room for its rest, an HTTP/2 file no stream reads.
class Descriptors : public Holders {
 public:
  // The process's budget: its limit is the process's (getrlimit), read again by Refresh.
  static Descriptors& Get();
  // A budget of its own (tests): its limit is only what SetLimit gives.
  explicit Descriptors(int64_t limit);
  Descriptors(const Descriptors&) = delete;
  Descriptors& operator=(const Descriptors&) = delete;

  // Reads the process's descriptor limit again (the process's budget only; cheap).
  void Refresh();
  void SetLimit(int64_t limit);
  // The limit, what is kept out of the budget for the process itself, and the budget.
  int64_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  int64_t Reserve() const { return ReserveOf(Limit()); }
  int64_t Size() const { return size_.load(std::memory_order_relaxed); }
  int64_t Held() const { return held_.load(std::memory_order_relaxed); }
  static int64_t ReserveOf(int64_t limit);

  // For an answer's file about to be opened: takes one when the budget has room, or when a quiet holder
  // was asked back for it (when many asked back are still closing, after a short wait for one of them).
  // False, with nothing taken, when no holder is quiet.
  bool Take();
  // An answer's own descriptor of the file fd names (close-on-exec), taken as Take takes one: -1 when the
  // budget gives none or the process has none left. Closed with Close.
  int Dup(int fd);
  void Close(int fd);
  // For a connection just accepted (its descriptor is open): counts it. False when it is beyond the
  // budget and no quiet holder could be asked back (it stays counted until Give).
  bool Add();
  // One of them is closed.
  void Give();
  // Asks the holder quiet for the longest to give its descriptors back; false when none is quiet.
  bool Shed() { return AskBackQuietest(); }
  // Waits up to `wait` for a descriptor to be given back, after Arm and then Shed (or another way of
  // asking for one): true when one was. Every Arm is followed by one AwaitGiveBack.
  void Arm();
  bool AwaitGiveBack(std::chrono::nanoseconds wait);

  // The connections the listeners are set up for (MaxSocketNum): a warning, once, when they cannot be
  // held with their answers' files within the budget (those beyond take the place of quiet holders).
  void Expect(int64_t connections);

 private:
  struct OfProcess {};
  explicit Descriptors(OfProcess);
  void WarnLocked();

  const bool process_;
  std::atomic<int64_t> limit_{0}, size_{0}, expected_{0};
  alignas(64) std::atomic<int64_t> held_{0};
  alignas(64) std::atomic<int> armed_{0};
  common::rt::Chan<char> given_{1};
  std::mutex mu_;
  bool warned_ = false;  // under mu_
};

}  // namespace ziv::server::poll
