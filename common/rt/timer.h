#pragma once
// The one timer service: delayed and periodic actions run on a single timer task. Actions must be
// short (post to a channel, release a gate, start a task with Go); they never block.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/rt/chan.h"

namespace common::rt {

using Clock = std::chrono::steady_clock;

// A scheduled action; Stop cancels it (true when it had not run yet and now never will).
class Timer {
 public:
  Timer() = default;
  explicit Timer(uint64_t id) : id_(id) {}
  bool Stop();
  explicit operator bool() const { return id_ != 0; }

 private:
  uint64_t id_ = 0;
};

// Actions scheduled and not yet run or stopped (a periodic one counts once).
size_t PendingTimers();

// Runs fn once after d.
Timer AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn);
// Runs fn every period, first after one period, until the returned timer is stopped.
Timer EveryFunc(std::chrono::nanoseconds period, std::function<void()> fn);

// Ticker: every period one tick is offered to C without waiting; a tick that finds the previous one
// still unread is dropped, so at most one period is remembered.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  Chan<int>& C() { return *c_; }

 private:
  std::shared_ptr<Chan<int>> c_;
  Timer t_;
};

}  // namespace common::rt
