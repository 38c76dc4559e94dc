#pragma once
// Resident tasks and the watchdog. A resident task gets a heartbeat channel and a time-out in ticks
// (one tick per second); the watchdog logs a task silent for its time-out on every tick and ends the
// process with exit status 3 once it has been silent for three times its time-out.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/rt/chan.h"

namespace ziv::runm {

using Heartbeat = common::rt::Chan<int>;
using Handler = std::function<void(Heartbeat&)>;
using OnPanic = std::function<void(const std::string& fault)>;

// Starts `handler` as a resident task watched under its qualified name `funcName`
// (e.g. "common/debuglog.handleLog"); its label is "GoRun(<short name>)". Returns at once.
void RunResident(const std::string& funcName, Handler handler, OnPanic onPanic, uint64_t timeout);

// Sends one heartbeat; never waits (a sixth waiting heartbeat is dropped).
void ClearWatchDog(Heartbeat& ch);

// The part of a qualified name after its last dot.
std::string ShortName(const std::string& funcName);

// ---- the watchdog itself, with its clock and exit hook injectable for tests ----

struct WatchEntry;

class Watchdog {
 public:
  using ExitHook = std::function<void(int status)>;
  explicit Watchdog(ExitHook exitHook);
  ~Watchdog();
  // Adds an entry; false (and the "existed" log line) when the name is already watched.
  bool Add(const std::string& funcName, std::shared_ptr<Heartbeat> ch, uint64_t timeout);
  void Remove(const std::string& funcName);
  // One scan of every entry (what the loop does once per second).
  void Tick();
  size_t Size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide watchdog, whose loop "GoRunManager" starts at load time.
Watchdog& ProcessWatchdog();

}  // namespace ziv::runm
