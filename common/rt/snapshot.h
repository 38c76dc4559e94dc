#pragma once
// Snapshot<T>: a value that request tasks read whole while another task replaces it. Readers get a
// shared pointer to an immutable copy and keep it as long as they need; writers publish a new copy.
//
//   Snapshot<std::vector<std::string>> names;
//   for (const auto& n : *names.Load()) ...               // any task, never torn
//   names.Update([](auto& v) { v.push_back("ca1"); });    // copy, change, publish; writers take turns
#include <atomic>
#include <memory>
#include <mutex>

namespace common::rt {

template <class T>
class Snapshot {
 public:
  Snapshot() : p_(std::make_shared<const T>()) {}
  explicit Snapshot(T v) : p_(std::make_shared<const T>(std::move(v))) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<const T> Load() const { return p_.load(); }
  void Store(T v) {
    std::lock_guard<std::mutex> lk(writeMu_);
    p_.store(std::make_shared<const T>(std::move(v)));
  }
  // Applies fn to a copy of the current value and publishes the copy; fn's result is returned.
  template <class F>
  auto Update(F&& fn) {
    std::lock_guard<std::mutex> lk(writeMu_);
    T copy = *p_.load();
    if constexpr (std::is_void_v<decltype(fn(copy))>) {
      fn(copy);
      p_.store(std::make_shared<const T>(std::move(copy)));
    } else {
      auto r = fn(copy);
      p_.store(std::make_shared<const T>(std::move(copy)));
      return r;
    }
  }

 private:
  std::atomic<std::shared_ptr<const T>> p_;
  std::mutex writeMu_;
};

}  // namespace common::rt
