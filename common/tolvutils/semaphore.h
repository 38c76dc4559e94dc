#pragma once
// Counting semaphore with waiting callers served in arrival order.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace common::tolvutils {

class Semaphore {
 public:
  explicit Semaphore(int permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a permit when one is free; never waits.
  bool Acquire();
  // Takes a permit, waiting as long as it takes.
  void AcquirePersistent();
  // Waits at most `timeout` for a permit; a time-out of 0 or less is exactly Acquire.
  bool TryAcquire(std::chrono::nanoseconds timeout);
  // Gives back one taken permit, to the longest waiting caller when there is one. While no permit is
  // taken it waits until one is, and then gives that one back.
  void Release();
  // Permits minus the permits taken.
  int Available() const;
  int Permits() const { return permits_; }
  // Callers waiting for a permit.
  int Waiting() const;

 private:
  struct Waiter {
    bool granted = false;
    std::condition_variable cv;
  };
  const int permits_;
  mutable std::mutex mu_;
  std::condition_variable taken_cv_;
  int taken_ = 0;
  std::deque<Waiter*> waiters_;
};

}  // namespace common::tolvutils
