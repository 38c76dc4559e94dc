#pragma once
// The master log queue: module records wait here (at most 1024) for the sender task, which writes
// each as {"VsysId","Content","Level"} on the master's log channel.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/rt/chan.h"
#include "ziv/core/logs/logs.h"

namespace common::debuglog {

inline constexpr size_t kQueueSize = 1024;
inline constexpr size_t kMaxContent = 512;  // content of this length or longer is dropped

struct DebugLog {
  uint32_t VsysId = 0;
  std::string Content;
  std::string Level;
};

std::string EncodeDebugLog(const DebugLog& rec);

// The log channel writer (the master channel set installs itself when it is attached).
class SendToMaster {
 public:
  virtual ~SendToMaster() = default;
  virtual void SendLogMessage(std::string_view text) = 0;
};
void SetLogChannelWriter(SendToMaster* w);
SendToMaster* LogChannelWriter();

class DebugLogQueue final : public ziv::core::logs::DebugLogSend {
 public:
  DebugLogQueue() : q_(kQueueSize) {}
  // Drops the record when the queue is full or the content too long; never waits.
  void LogSend(uint32_t vsysId, std::string_view level, std::string content) override;
  common::rt::Chan<DebugLog>& Queue() { return q_; }
  // Records taken but not yet written (the sender calls Written after each).
  int64_t Pending() const { return pending_.load(); }
  void Written() { pending_.fetch_sub(1); }

 private:
  common::rt::Chan<DebugLog> q_;
  std::atomic<int64_t> pending_{0};
};

// Creates the queue, starts the sender task "handleLog" (resident, 300 s) and installs the queue.
void StartLogSender();

// At the end of the process: waits until every record taken so far is written, at most limit (a
// master that no longer reads must not hold the process). Nothing to wait for without a sender.
void Flush(std::chrono::nanoseconds limit);

}  // namespace common::debuglog
