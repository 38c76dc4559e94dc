#pragma once
// For tests: waits until a condition holds, polling, with a time-out generous enough for a loaded
// 2-core machine under sanitizers. Tests wait for the event they need, never for a fixed time.
#include <chrono>
#include <thread>

namespace common::rt {

template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace common::rt
