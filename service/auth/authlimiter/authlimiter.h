#pragma once
// AuthLimiter: a slot that lets one login through at a time towards the AAA service, with a grace
// after which a further login may start although the earlier one has not finished:
//
//   if (!ctl.Limiter.Acquire(common::rt::Seconds(20), common::rt::Seconds(1))) { ...busy... }
//   ... handle the login ...
//   ctl.Limiter.Release();   // exactly once after every successful take
//
// The slot is free when no take is outstanding, or when more than TokenTime whole wall-clock seconds
// have passed since the last take (a holder older than that no longer blocks others).
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace service::auth::authlimiter {

// Wall-clock Unix seconds.
using Clock = std::function<int64_t()>;

class AuthLimiter {
 public:
  // tokenTime: the grace in seconds; clock: empty for the system clock (tests inject their own).
  explicit AuthLimiter(int64_t tokenTime = 0, Clock clock = nullptr);
  AuthLimiter(const AuthLimiter&) = delete;
  AuthLimiter& operator=(const AuthLimiter&) = delete;

  // Takes the slot at once or fails.
  bool TryAcquire();
  // Takes the slot, trying again every retry interval until the time-out has passed; a time-out of
  // zero or less tries once. No lock is held while waiting.
  bool Acquire(std::chrono::nanoseconds timeout, std::chrono::nanoseconds retry);
  // Gives one take back.
  void Release();

  int64_t TokenTime() const { return tokenTime_; }
  // Takes not yet released.
  int64_t Occupied() const;

 private:
  const int64_t tokenTime_;
  Clock clock_;
  mutable std::mutex lock_;
  int64_t lastAccepted_ = 0;
  int64_t occupied_ = 0;
};

}  // namespace service::auth::authlimiter
