#pragma once
// Chan<T>: a Go-like channel. Capacity 0 is a hand-over (a send completes only into a waiting
// receiver); capacity N buffers N values. Blocking, timed and non-blocking send and receive; Close
// wakes every waiter: receivers drain what is buffered and then get nothing, senders fail.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "common/rt/go.h"

namespace common::rt {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is taken (capacity 0) or buffered. False when the channel is closed.
  bool Send(T v) { return SendUntil(std::move(v), std::nullopt); }
  template <class Rep, class Per>
  bool SendFor(T v, std::chrono::duration<Rep, Per> d) {
    return SendUntil(std::move(v), std::chrono::steady_clock::now() + d);
  }
  // Never waits: false when there is no room (no waiting receiver for capacity 0) or it is closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || !Room()) return false;
    q_.push_back(std::move(v));
    recv_cv_.notify_one();
    return true;
  }

  std::optional<T> Recv() { return RecvUntil(std::nullopt); }
  template <class Rep, class Per>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Per> d) {
    return RecvUntil(std::chrono::steady_clock::now() + d);
  }
  std::optional<T> RecvUntil(std::chrono::steady_clock::time_point tp) { return RecvUntil(std::optional(tp)); }
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> lk(mu_);
    if (q_.empty()) return std::nullopt;
    return Pop();
  }

  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    recv_cv_.notify_all();
    send_cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard<std::mutex> lk(mu_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  // Capacity 0: a value may wait in q_ only for a receiver that is already waiting; a receiver that
  // gives up while a value stands for it takes the value instead, so no deposited value is stranded.
  bool Room() const { return cap_ == 0 ? q_.size() < recv_waiting_ : q_.size() < cap_; }

  T Pop() {
    T v = std::move(q_.front());
    q_.pop_front();
    send_cv_.notify_one();
    return v;
  }

  bool SendUntil(T v, std::optional<std::chrono::steady_clock::time_point> tp) {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (closed_) return false;
      if (Room()) break;
      WillBlock();
      if (tp) {
        if (send_cv_.wait_until(lk, *tp) == std::cv_status::timeout && !closed_ && !Room()) return false;
      } else {
        send_cv_.wait(lk);
      }
    }
    q_.push_back(std::move(v));
    recv_cv_.notify_one();
    return true;
  }

  std::optional<T> RecvUntil(std::optional<std::chrono::steady_clock::time_point> tp) {
    std::unique_lock<std::mutex> lk(mu_);
    ++recv_waiting_;
    if (cap_ == 0) send_cv_.notify_all();
    std::optional<T> r;
    for (;;) {
      if (!q_.empty()) {
        r = Pop();
        break;
      }
      if (closed_) break;
      WillBlock();
      if (tp) {
        if (recv_cv_.wait_until(lk, *tp) == std::cv_status::timeout && q_.empty()) break;
      } else {
        recv_cv_.wait(lk);
      }
    }
    --recv_waiting_;
    return r;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable recv_cv_, send_cv_;
  std::deque<T> q_;
  size_t recv_waiting_ = 0;
  bool closed_ = false;
};

}  // namespace common::rt
