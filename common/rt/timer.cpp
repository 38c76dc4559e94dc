/*
 * Runs delayed and periodic actions one after another on a single task that sleeps until the
 * earliest due time. Two maps under one mutex describe the same set of timers: one ordered by due
 * time for the loop, one by id so that cancelling can find its entry. Every change must touch
 * both. A slow action delays all the timers behind it.
 */
#include "common/rt/timer.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/rt/go.h"

namespace common::rt {
namespace {

struct Entry {
  std::function<void()> fn;
  std::chrono::nanoseconds period{0};
};

class Service {
 public:
  Service() {
    // Nothing that waits for a timer could ever wake without this task: a process that cannot start
    // it stops here with a message rather than hang later.
    if (!Go("TimerService", [this] { Loop(); })) {
      static const char msg[] = "timer service: cannot start its task\n";
      (void)!::write(2, msg, sizeof msg - 1);
      std::abort();
    }
  }

  uint64_t Add(std::chrono::nanoseconds d, std::chrono::nanoseconds period, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    uint64_t id = ++next_;
    auto due = Clock::now() + d;
    // The id in the key keeps timers with the same due time apart and runs them in the order they
    // were added.
    byDue_.emplace(std::make_pair(due, id), Entry{std::move(fn), period});
    dueOf_[id] = due;
    // The new timer may be due before the one the loop is sleeping for, so the loop must look
    // again.
    cv_.notify_one();
    return id;
  }

  size_t Pending() {
    std::lock_guard<std::mutex> lk(mu_);
    return dueOf_.size();
  }

  // Does not wait for an action that is already running. A one-shot action has left both maps by
  // then, so the result is false.
  bool Stop(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = dueOf_.find(id);
    if (it == dueOf_.end()) return false;
    byDue_.erase(std::make_pair(it->second, id));
    dueOf_.erase(it);
    return true;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (byDue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = byDue_.begin();
      auto due = first->first.first;
      if (Clock::now() < due) {
        // Returns early on a notify; the loop then reads the first entry afresh, since it may have
        // changed or been stopped.
        cv_.wait_until(lk, due);
        continue;
      }
      uint64_t id = first->first.second;
      Entry e = std::move(first->second);
      byDue_.erase(first);
      dueOf_.erase(id);
      if (e.period.count() > 0) {
        // Counted from the due time, not from now, so lateness does not add up; missed periods run
        // back to back.
        auto next = due + e.period;
        // Queued again before the run, so the action can stop its own timer.
        byDue_.emplace(std::make_pair(next, id), Entry{e.fn, e.period});
        dueOf_[id] = next;
      }
      // Actions may add or stop timers, which takes this mutex; holding it here would deadlock.
      lk.unlock();
      try {
        e.fn();
      } catch (...) {
      }
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<std::pair<Clock::time_point, uint64_t>, Entry> byDue_;
  std::map<uint64_t, Clock::time_point> dueOf_;
};

Service& Svc() {
  static auto* s = new Service;  // lives as long as the process
  return *s;
}

}  // namespace

size_t PendingTimers() { return Svc().Pending(); }

// Ids start at 1, so 0 marks a timer that was never scheduled.
bool Timer::Stop() { return id_ != 0 && Svc().Stop(id_); }

Timer AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  return Timer(Svc().Add(d, std::chrono::nanoseconds(0), std::move(fn)));
}

Timer EveryFunc(std::chrono::nanoseconds period, std::function<void()> fn) {
  // A period of 0 would be stored as a one-shot entry.
  if (period.count() <= 0) period = std::chrono::nanoseconds(1);
  return Timer(Svc().Add(period, period, std::move(fn)));
}

Ticker::Ticker(std::chrono::nanoseconds period) : c_(std::make_shared<Chan<int>>(1)) {
  // The weak pointer lets a run that overlaps the destructor find the channel gone instead of
  // using it.
  std::weak_ptr<Chan<int>> w = c_;
  t_ = EveryFunc(period, [w] {
    if (auto c = w.lock()) c->TrySend(1);
  });
}

Ticker::~Ticker() { t_.Stop(); }

}  // namespace common::rt
