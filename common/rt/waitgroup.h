#pragma once
#include <condition_variable>
#include <mutex>

#include "common/rt/go.h"

namespace common::rt {

// WaitGroup: Add counts, Done removes one, Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> lk(mu_);
    n_ += n;
    if (n_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    if (n_ > 0) WillBlock();
    cv_.wait(lk, [&] { return n_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace common::rt
