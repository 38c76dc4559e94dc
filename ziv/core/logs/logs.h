#pragma once
// Level operations of the worker: Info, Debug, Warn, Error. Each line reads
// "[<task id>] line [<source line>]: <message>" and goes to the current sink: standard error (with a
// local date-time prefix) until the log service starts, then module-0 records for the master.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/rt/format.h"

namespace ziv::core::logs {

enum class Level { kDebug, kError, kInfo, kWarn };
std::string_view LevelName(Level l);  // "Debug", "Error", "Info", "Warn"

// A format text with the source line of the call that passed it.
struct FmtLoc {
  std::string_view fmt;
  uint32_t line;
  // __builtin_LINE() as a default argument is the caller's line (GCC and clang alike).
  FmtLoc(const char* f, uint32_t l = __builtin_LINE()) : fmt(f), line(l) {}
  FmtLoc(const std::string& f, uint32_t l = __builtin_LINE()) : fmt(f), line(l) {}
  FmtLoc(std::string_view f, uint32_t l = __builtin_LINE()) : fmt(f), line(l) {}
};

// The sink of the level operations; given the finished line.
class LogInterface {
 public:
  virtual void Debug(const std::string& line) = 0;
  virtual void Error(const std::string& line) = 0;
  virtual void Info(const std::string& line) = 0;
  virtual void Warn(const std::string& line) = 0;
  // False when a line of this level would not be written anywhere (saves formatting it).
  virtual bool Wants(Level) const { return true; }

 protected:
  // Not virtual, so the built-in standard-error sink has a trivial destructor and stays valid for
  // tasks that still log while the process ends.
  ~LogInterface() = default;
};

// Installs the sink (once, when the log service starts; never removed).
void SetSink(LogInterface* sink);
LogInterface* Sink();

// The standard-error sink installed at load time; also the platform's standard logger used by main.
void StdLog(std::string_view text);

void Emit(Level level, uint32_t line, std::string_view message);
inline bool Wanted(Level level) { return Sink()->Wants(level); }

// The finished line for a message written from the given source line on the running task.
std::string LogCallStackFormat(uint32_t line, std::string_view message);

template <class... A>
void Info(FmtLoc f, const A&... a) {
  if (Wanted(Level::kInfo)) Emit(Level::kInfo, f.line, common::rt::Format(f.fmt, a...));
}
template <class... A>
void Debug(FmtLoc f, const A&... a) {
  if (Wanted(Level::kDebug)) Emit(Level::kDebug, f.line, common::rt::Format(f.fmt, a...));
}
template <class... A>
void Warn(FmtLoc f, const A&... a) {
  if (Wanted(Level::kWarn)) Emit(Level::kWarn, f.line, common::rt::Format(f.fmt, a...));
}
template <class... A>
void Error(FmtLoc f, const A&... a) {
  if (Wanted(Level::kError)) Emit(Level::kError, f.line, common::rt::Format(f.fmt, a...));
}

// ---- module records for the master ----

inline constexpr uint32_t kModuleProcess = 0;     // "[process]", switch "debug_process"
inline constexpr uint32_t kModuleStaticFile = 1;  // "[staticfile]", switch "debug_staticfile"

void SetDebugSwitch(uint32_t module, bool on);
bool DebugSwitch(uint32_t module);

// The master log queue (installed when the log service starts).
class DebugLogSend {
 public:
  virtual ~DebugLogSend() = default;
  virtual void LogSend(uint32_t vsysId, std::string_view level, std::string content) = 0;
};
void SetDebugLogQueue(DebugLogSend* q);

// True when a record of this module and level would be queued.
bool DebuggingAllowed(uint32_t module, std::string_view level);
void DebuggingContent(uint32_t vsysId, uint32_t module, std::string_view level, std::string_view text);

// Queues a module record {vsysId, prefix + text, level} when the module's switch or the level allows.
template <class... A>
void Debugging(uint32_t vsysId, uint32_t module, std::string_view level, std::string_view fmt, const A&... a) {
  if (!DebuggingAllowed(module, level)) return;
  DebuggingContent(vsysId, module, level, common::rt::Format(fmt, a...));
}

}  // namespace ziv::core::logs
