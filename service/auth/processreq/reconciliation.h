#pragma once
// Reconciliation with the AAA service: the worker sends the entries of its online list (all at start
// in batches of 5 paced by 2 s, then a window of at most 80 every 300 s, the whole list again in
// batches of 80 when the window has passed the end), and logs out at the AAA service every login of
// a list the AAA service sends that has no live session here.
//
// A login the AAA service passed (or challenged) counts as live for 20 s from the moment its verdict
// was received, so a list that overtakes the request writing its session does not log it out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/rt/duration.h"
#include "service/auth/processreq/auth_msg.h"
#include "service/auth/userctl/userctl.h"

namespace service::auth::processreq {

using common::rt::Duration;

inline constexpr size_t kFirstBatch = 5;
inline constexpr size_t kSlowBatch = 80;

// The sending side, with its surroundings replaceable (tests give a list, a clock and a sender).
class Reconciler {
 public:
  struct Hooks {
    std::function<bool()> meshUp;                                      // empty: IsMeshConnected
    std::function<std::vector<userctl::AuthCtx>()> list;               // empty: the online list (a copy)
    std::function<void(const std::vector<ReconciliationTbl>&)> send;   // empty: sendReconciliationMsg
    std::function<void(Duration)> sleep;                               // empty: sleeps
  };
  Reconciler();
  explicit Reconciler(Hooks h);

  // The first sending: the whole list in batches of 5 with 2 s after each (nothing when the link is
  // down or the list empty).
  void FirstSending();
  // One periodic cycle (after its 300 s).
  void Cycle();
  // The first sending, then a cycle every 300 s, for ever.
  void Run();
  size_t Cursor() const { return cursor_; }

 private:
  void sendInBatches(const std::vector<userctl::AuthCtx>& list, size_t batch, Duration pause);
  Hooks h_;
  size_t cursor_ = 0;
};

// Sends one batch on the AAA link under its send lock (virtual-routing id 0). A failed or skipped
// batch is logged at error level and not retried.
void sendReconciliationMsg(const std::vector<ReconciliationTbl>& entries);

// The AAA indexes of verdicts received lately (pass or challenge), each live for 20 s.
class DeliveredVerdicts {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DeliveredVerdicts(std::function<Clock::time_point()> now = nullptr);
  void Note(uint32_t aaaIndex);
  bool Live(uint32_t aaaIndex);

 private:
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<uint32_t, Clock::time_point> seen_;
};
DeliveredVerdicts& ProcessDeliveredVerdicts();
// Called by the receive dispatch with every verdict, in frame order.
void NoteDeliveredVerdict(const AdminAuthenAckMsg& ack);

// Whether a login of the AAA index given has a live session here (a session whose "destIndex" is it,
// or a verdict delivered lately).
bool LoginIsLive(uint32_t aaaIndex);

// Creates the permit for the AAA service's lists and starts the task "AAAReconciliation".
void InitReconciliation();

}  // namespace service::auth::processreq
