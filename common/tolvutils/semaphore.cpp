/*
 * Counts permits under mu_ and passes a returned permit directly to the oldest waiter. A free
 * permit is taken only while waiters_ is empty; otherwise blocking callers queue a Waiter and
 * sleep until Release sets granted. taken_cv_ works the other way round, waking Release calls that
 * wait for a permit to be taken.
 */
#include "common/tolvutils/semaphore.h"

#include <algorithm>

#include "common/rt/go.h"

namespace common::tolvutils {

bool Semaphore::Acquire() {
  std::lock_guard<std::mutex> lk(mu_);
  if (taken_ < permits_ && waiters_.empty()) {
    ++taken_;
    taken_cv_.notify_all();
    return true;
  }
  return false;
}

void Semaphore::AcquirePersistent() {
  std::unique_lock<std::mutex> lk(mu_);
  if (taken_ < permits_ && waiters_.empty()) {
    ++taken_;
    taken_cv_.notify_all();
    return;
  }
  Waiter w;
  waiters_.push_back(&w);
  common::rt::WillBlock();
  w.cv.wait(lk, [&] { return w.granted; });
}

bool Semaphore::TryAcquire(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return Acquire();
  std::unique_lock<std::mutex> lk(mu_);
  if (taken_ < permits_ && waiters_.empty()) {
    ++taken_;
    taken_cv_.notify_all();
    return true;
  }
  Waiter w;
  waiters_.push_back(&w);
  common::rt::WillBlock();
  bool ok = w.cv.wait_for(lk, timeout, [&] { return w.granted; });
  if (!ok) {
    // Still not granted means Release has not popped this entry. It must go before w leaves the
    // stack, or the queue would keep a dangling pointer.
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  }
  return ok;
}

void Semaphore::Release() {
  std::unique_lock<std::mutex> lk(mu_);
  taken_cv_.wait(lk, [&] { return taken_ > 0; });
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;  // the permit passes over; taken_ is unchanged
    // Notified with mu_ held, because the waiter owns cv and could otherwise return and destroy it
    // first.
    w->cv.notify_one();
    return;
  }
  --taken_;
}

int Semaphore::Available() const {
  std::lock_guard<std::mutex> lk(mu_);
  return permits_ - taken_;
}

int Semaphore::Waiting() const {
  std::lock_guard<std::mutex> lk(mu_);
  return static_cast<int>(waiters_.size());
}

}  // namespace common::tolvutils
