/*
 * Passes log records from the threads that log them to the master. LogSend escapes and queues a
 * record, and one resident task encodes it as JSON for the current writer. A pending count,
 * lowered only after the write step, tells Flush when the queue has drained.
 */
#include "common/debuglog/debuglog.h"

#include <atomic>
#include <thread>

#include "common/rt/duration.h"
#include "common/rt/json_writer.h"
#include "common/rt/text.h"
#include "ziv/runm/runm.h"

namespace common::debuglog {
namespace {
std::atomic<SendToMaster*> g_writer{nullptr};
std::atomic<DebugLogQueue*> g_queue{nullptr};
}

void SetLogChannelWriter(SendToMaster* w) { g_writer.store(w); }
SendToMaster* LogChannelWriter() { return g_writer.load(); }

std::string EncodeDebugLog(const DebugLog& rec) {
  std::string out;
  out.reserve(rec.Content.size() + 48);
  common::rt::JsonWriter w(out);
  w.BeginObject().Key("VsysId").Uint(rec.VsysId).Key("Content").String(rec.Content).Key("Level").String(rec.Level).EndObject();
  return out;
}

// The limit applies before escaping, so 511 line feeds pass and are queued as 1022 bytes.
void DebugLogQueue::LogSend(uint32_t vsysId, std::string_view level, std::string content) {
  if (content.size() >= kMaxContent) return;
  std::string escaped;
  if (common::rt::HasLineBreak(content)) {
    escaped.reserve(content.size() + 8);
    for (char c : content) {
      if (c == '\r') escaped += "\\r";
      else if (c == '\n') escaped += "\\n";
      else escaped += c;
    }
    content.swap(escaped);
  }
  // Check and append in one step: a full queue drops the record and no writer ever waits.
  pending_.fetch_add(1);
  // The count rises before the send; otherwise Flush could read zero while a record is already
  // queued.
  if (!q_.TrySend(DebugLog{vsysId, std::move(content), std::string(level)})) pending_.fetch_sub(1);
}

void StartLogSender() {
  static DebugLogQueue* queue = new DebugLogQueue;  // lives as long as the process
  ziv::runm::RunResident(
      "common/debuglog.handleLog",
      [q = queue](ziv::runm::Heartbeat& hb) {
        for (;;) {
          // The timeout lets an idle loop still reach ClearWatchDog about every 30 s, well within
          // the 300 given below.
          auto rec = q->Queue().RecvFor(common::rt::Seconds(30));
          if (rec) {
            std::string text = EncodeDebugLog(*rec);
            // Without a writer the record is discarded but still counted as written, so Flush does
            // not wait for it.
            if (auto w = LogChannelWriter()) w->SendLogMessage(text);
            q->Written();
          }
          ziv::runm::ClearWatchDog(hb);
        }
      },
      nullptr, 300);
  g_queue.store(queue);
  ziv::core::logs::SetDebugLogQueue(queue);
}

void Flush(std::chrono::nanoseconds limit) {
  DebugLogQueue* q = g_queue.load();
  if (!q) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Records logged meanwhile raise the count too, so the deadline bounds the wait.
  while (q->Pending() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace common::debuglog
