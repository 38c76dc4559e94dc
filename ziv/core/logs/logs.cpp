/*
 * Formats log lines and passes them to a replaceable sink, which by default writes to standard
 * error. Emit adds the task id and line number, then picks the sink's method by level.
 * DebuggingContent is a separate path that sends records to a queue, filtered by a switch per
 * module. Sink, queue and switches are atomics, so they can be changed while other threads log.
 */
#include "ziv/core/logs/logs.h"

#include <time.h>
#include <unistd.h>

#include "common/rt/go.h"

namespace ziv::core::logs {
namespace {

class DefaultLogger final : public LogInterface {
 public:
  void Debug(const std::string& line) override { StdLog(line); }
  void Error(const std::string& line) override { StdLog(line); }
  void Info(const std::string& line) override { StdLog(line); }
  void Warn(const std::string& line) override { StdLog(line); }
};

DefaultLogger g_default;
std::atomic<LogInterface*> g_sink{&g_default};
std::atomic<DebugLogSend*> g_queue{nullptr};
std::atomic<bool> g_switch[2] = {false, false};

void ReportFault(const std::string& label, const std::string& what) {
  Error("[%s] recovered from fault: %s", label, what);
}

struct Init {
  // Runs during static initialization; g_default and g_sink are defined above it and so are ready
  // first.
  Init() { common::rt::SetFaultReporter(&ReportFault); }
} g_init;

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "Debug";
    case Level::kError: return "Error";
    case Level::kInfo: return "Info";
    case Level::kWarn: return "Warn";
  }
  return "Info";
}

// Null restores the default. The sink is not owned, and a thread in Emit may still be using the
// old one, so a replaced sink must stay alive.
void SetSink(LogInterface* sink) { g_sink.store(sink ? sink : &g_default); }
LogInterface* Sink() { return g_sink.load(std::memory_order_acquire); }

void StdLog(std::string_view text) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(stamp);
  out.append(text);
  out += '\n';
  // One write per line, so lines of concurrent tasks never interleave.
  const char* p = out.data();
  size_t n = out.size();
  // write may take part of the text, so the rest is tried again; an error drops what remains.
  while (n > 0) {
    ssize_t w = ::write(2, p, n);
    if (w <= 0) break;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

std::string LogCallStackFormat(uint32_t line, std::string_view message) {
  return common::rt::Format("[%d] line [%d]: %s", common::rt::TaskId(), line, message);
}

void Emit(Level level, uint32_t line, std::string_view message) {
  std::string text = LogCallStackFormat(line, message);
  LogInterface* s = Sink();
  switch (level) {
    case Level::kDebug: s->Debug(text); break;
    case Level::kError: s->Error(text); break;
    case Level::kInfo: s->Info(text); break;
    case Level::kWarn: s->Warn(text); break;
  }
}

void SetDebugSwitch(uint32_t module, bool on) {
  if (module < 2) g_switch[module].store(on);
}
bool DebugSwitch(uint32_t module) { return module < 2 && g_switch[module].load(); }

void SetDebugLogQueue(DebugLogSend* q) { g_queue.store(q); }

// Errors pass even with the switch off. Refusing modules from 2 up also keeps the indexes into
// g_switch and kPrefix in range.
bool DebuggingAllowed(uint32_t module, std::string_view level) {
  if (module >= 2) return false;
  return g_switch[module].load(std::memory_order_relaxed) || level == "Error";
}

void DebuggingContent(uint32_t vsysId, uint32_t module, std::string_view level, std::string_view text) {
  static constexpr std::string_view kPrefix[2] = {"[process]", "[staticfile]"};
  if (!DebuggingAllowed(module, level)) return;
  DebugLogSend* q = g_queue.load();
  if (!q) return;  // no queue yet: the record is lost
  std::string content;
  content.reserve(kPrefix[module].size() + text.size());
  content.append(kPrefix[module]);
  content.append(text);
  q->LogSend(vsysId, level, std::move(content));
}

}  // namespace ziv::core::logs
