#pragma once
// For tests: a log sink that keeps every line's message (the text after "line [N]: ") with its level.
//
//   auto& cap = ziv::core::logs::testing::Capture();   // installed as the sink on first use
//   ... EXPECT_TRUE(cap.Has("cfg not init")); cap.Clear();
//
// Background tasks may log at any time, so the sink lives as long as the process.
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ziv/core/logs/logs.h"

namespace ziv::core::logs::testing {

class LogCapture final : public LogInterface {
 public:
  void Debug(const std::string& l) override { Add("Debug", l); }
  void Error(const std::string& l) override { Add("Error", l); }
  void Info(const std::string& l) override { Add("Info", l); }
  void Warn(const std::string& l) override { Add("Warn", l); }

  // Whether a line's message is exactly s; how many are.
  bool Has(const std::string& s) { return Count(s) > 0; }
  int Count(const std::string& s) {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<int>(std::count(messages_.begin(), messages_.end(), s));
  }
  // The level of the last line whose message is s ("" when none).
  std::string LevelOf(const std::string& s) {
    std::lock_guard<std::mutex> lk(mu_);
    for (size_t i = messages_.size(); i-- > 0;) {
      if (messages_[i] == s) return levels_[i];
    }
    return "";
  }
  // The messages from the last one that contains `from`, in order (none when no message does).
  std::vector<std::string> Since(const std::string& from) {
    std::lock_guard<std::mutex> lk(mu_);
    for (size_t i = messages_.size(); i-- > 0;) {
      if (messages_[i].find(from) != std::string::npos) return {messages_.begin() + static_cast<long>(i), messages_.end()};
    }
    return {};
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    messages_.clear();
    levels_.clear();
  }
  // fn sees each later line's message on the logging thread, right after it is kept (none: no hook).
  void OnLine(std::function<void(const std::string&)> fn) {
    std::lock_guard<std::mutex> lk(hookMu_);
    hook_ = std::move(fn);
  }

 private:
  void Add(const char* level, const std::string& l) {
    auto at = l.find("]: ");
    std::string m = at == std::string::npos ? l : l.substr(at + 3);
    {
      std::lock_guard<std::mutex> lk(mu_);
      messages_.push_back(m);
      levels_.emplace_back(level);
    }
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lk(hookMu_);
      hook = hook_;
    }
    if (hook) hook(m);  // it may log itself
  }
  std::mutex mu_, hookMu_;
  std::function<void(const std::string&)> hook_;
  std::vector<std::string> messages_;
  std::vector<std::string> levels_;
};

// The process's capture, installed as the log sink on first use.
inline LogCapture& Capture() {
  static auto* c = [] {
    auto* c = new LogCapture;
    SetSink(c);
    return c;
  }();
  return *c;
}

}  // namespace ziv::core::logs::testing
