/*
 * Counts outstanding takes under one mutex and judges them by the time of the latest one; waiters
 * poll through TryAcquire instead of queueing, so whoever tries first after the slot frees gets
 * it.
 */
#include "service/auth/authlimiter/authlimiter.h"

#include <algorithm>
#include <thread>

namespace service::auth::authlimiter {

namespace {
int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

AuthLimiter::AuthLimiter(int64_t tokenTime, Clock clock)
    : tokenTime_(tokenTime), clock_(clock ? std::move(clock) : Clock(&UnixSeconds)) {}

bool AuthLimiter::TryAcquire() {
  std::lock_guard<std::mutex> lk(lock_);
  const int64_t now = clock_();
  // A clock that steps back makes the difference negative: the holder still counts.
  if (occupied_ != 0 && !(now - lastAccepted_ > tokenTime_)) return false;
  // Written only on success, so refused tries do not extend the grace.
  lastAccepted_ = now;
  ++occupied_;
  return true;
}

bool AuthLimiter::Acquire(std::chrono::nanoseconds timeout, std::chrono::nanoseconds retry) {
  if (timeout <= std::chrono::nanoseconds::zero()) return TryAcquire();
  if (TryAcquire()) return true;
  using SteadyClock = std::chrono::steady_clock;
  const auto deadline = SteadyClock::now() + timeout;
  retry = std::max(retry, std::chrono::nanoseconds(1));
  for (;;) {
    const auto next = SteadyClock::now() + retry;
    // A try due at or after the deadline is not made: with a 60 ms timeout and 25 ms retry, tries
    // fall near 0, 25 and 50 ms.
    if (next >= deadline) {
      std::this_thread::sleep_until(deadline);
      return false;
    }
    std::this_thread::sleep_until(next);
    if (TryAcquire()) return true;
  }
}

void AuthLimiter::Release() {
  std::lock_guard<std::mutex> lk(lock_);
  // lastAccepted_ can stay, since it is ignored while occupied_ is 0.
  --occupied_;
}

int64_t AuthLimiter::Occupied() const {
  std::lock_guard<std::mutex> lk(lock_);
  return occupied_;
}

}  // namespace service::auth::authlimiter
