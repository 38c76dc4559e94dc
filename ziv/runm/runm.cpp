/*
 * Keeps a mutex-guarded list of named tasks with their heartbeat channels, and scans it once a
 * second from a loop that runs for the life of the process. RunResident puts a task on the list
 * before starting it, and the task takes itself off once its handler has returned or thrown. In
 * between, heartbeats travel through a channel shared by the handler and the list entry, and the
 * scan turns their absence into log lines and finally into the exit hook.
 */
#include "ziv/runm/runm.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <list>
#include <mutex>
#include <thread>

#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "mgmt/monitor/resident_tasks.h"
#include "ziv/core/logs/logs.h"

namespace ziv::runm {

namespace logs = ziv::core::logs;

// tick is the number of scans since the last heartbeat was seen, so it is compared with timeout
// directly.
struct WatchEntry {
  std::string funcName;
  std::shared_ptr<Heartbeat> ch;
  uint64_t timeout = 0;
  uint64_t tick = 0;
};

struct Watchdog::Impl {
  ExitHook exitHook;
  mutable std::mutex mu;
  std::list<WatchEntry> entries;
};

Watchdog::Watchdog(ExitHook exitHook) : impl_(std::make_unique<Impl>()) { impl_->exitHook = std::move(exitHook); }
Watchdog::~Watchdog() = default;

// The search and the insertion share one lock, so two callers cannot both add the same name. On a
// duplicate the first entry keeps its channel and count.
bool Watchdog::Add(const std::string& funcName, std::shared_ptr<Heartbeat> ch, uint64_t timeout) {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    for (auto& e : impl_->entries) {
      if (e.funcName == funcName) {
        logs::Error("go run FuncName=%s existed", funcName);
        return false;
      }
    }
    impl_->entries.push_back(WatchEntry{funcName, std::move(ch), timeout, 0});
  }
  logs::Info("go run added, FuncName: %s", funcName);
  return true;
}

void Watchdog::Remove(const std::string& funcName) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (auto it = impl_->entries.begin(); it != impl_->entries.end(); ++it) {
    if (it->funcName == funcName) {
      impl_->entries.erase(it);
      return;
    }
  }
}

void Watchdog::Tick() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  for (auto& e : impl_->entries) {
    // Without this skip a zero time-out would meet both limits below on its first scan.
    if (e.timeout == 0) continue;
    if (e.ch->TryRecv()) {
      // Empties the channel, so that beats queued in a burst count once and cannot hide a later
      // silence on the following scans.
      while (e.ch->TryRecv()) {
      }
      e.tick = 0;
      continue;
    }
    // The count is tested before it is raised: with a time-out of 3, the fourth silent scan sees 3
    // and logs, and the tenth sees 9 and exits.
    if (e.tick >= e.timeout) logs::Error("go run timeOut: %s", e.funcName);
    if (e.tick >= 3 * e.timeout) {
      logs::Error("go run timeOut, need to restart process: %s", e.funcName);
      // The hook runs with the mutex held, so it must not call back into this watchdog.
      impl_->exitHook(3);
      return;
    }
    ++e.tick;
  }
}

size_t Watchdog::Size() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->entries.size();
}

namespace {

// _exit runs no static destructors while other threads still work, and flushes no stdio buffers,
// hence the flush first.
void DirectExit(int status) {
  std::fflush(stderr);
  ::_exit(status);
}

struct Loop {
  // Never deleted, because the loop's thread uses it until the process ends.
  Watchdog* wd;
  Loop() : wd(new Watchdog(&DirectExit)) {
    // The time zone is read here, before the loop's thread exists: a log line's local time then reads
    // nothing of the environment, which the program's main thread may still change at start-up (setenv
    // while another thread reads the environment reads freed memory).
    ::tzset();
    bool ok = common::rt::Go("GoRunManager", [w = wd] {
      logs::Info("start go run manager");
      for (;;) {
        std::this_thread::sleep_for(common::rt::Seconds(1));
        w->Tick();
      }
    });
    // Without its manager no resident task is watched: the process cannot run as it must.
    if (!ok) {
      logs::StdLog("go run manager: cannot start a task");
      DirectExit(1);
    }
  }
};

}  // namespace

// The local static is built on first use, so a caller in another file's static initializer gets a
// running watchdog too.
Watchdog& ProcessWatchdog() {
  static Loop loop;  // started when the package loads (see g_start below)
  return *loop.wd;
}

namespace {
struct StartAtLoad {
  StartAtLoad() { ProcessWatchdog(); }
} g_start;
}  // namespace

std::string ShortName(const std::string& funcName) {
  auto pos = funcName.rfind('.');
  return pos == std::string::npos ? funcName : funcName.substr(pos + 1);
}

void ClearWatchDog(Heartbeat& ch) { ch.TrySend(1); }

void RunResident(const std::string& funcName, Handler handler, OnPanic onPanic, uint64_t timeout) {
  auto ch = std::make_shared<Heartbeat>(5);
  // Added before the task starts: a handler that returned at once would otherwise remove nothing,
  // and the late entry would stay silent until it ended the process.
  ProcessWatchdog().Add(funcName, ch, timeout);
  std::string label = common::rt::Format("%s(%s)", "GoRun", ShortName(funcName));
  mgmt::monitor::AddResidentTask(label);
  bool started = common::rt::Go(label, [funcName, label, ch, handler = std::move(handler), onPanic = std::move(onPanic)] {
    logs::Info("GoRun begin to call handle:%s", funcName);
    bool faulted = false;
    std::string fault;
    try {
      handler(*ch);
      logs::Error("handle exited: %s", funcName);
    } catch (...) {
      faulted = true;
      // The text is taken here because the exception is current only inside the catch block.
      fault = common::rt::DescribeCurrentException();
    }
    // Off the list before the panic callback, whose running time is therefore not watched.
    ProcessWatchdog().Remove(funcName);
    mgmt::monitor::RemoveResidentTask(label);
    if (faulted) {
      logs::Error("panic on process, FuncName:%s", funcName);
      if (onPanic) {
        logs::Error("Call OnPanic call back start. FuncName:%s", funcName);
        // The callback gets a task of its own and runs inline only when none can start, so the
        // "end" line below does not prove it has finished.
        if (!common::rt::Go(label, [onPanic, fault] { onPanic(fault); })) onPanic(fault);
        logs::Error("Call OnPanic call back end. FuncName:%s", funcName);
      }
    }
  });
  // The task body never ran, so both registrations are undone here.
  if (!started) {
    logs::Error("GoRun cannot start a task for handle:%s", funcName);
    ProcessWatchdog().Remove(funcName);
    mgmt::monitor::RemoveResidentTask(label);
  }
}

}  // namespace ziv::runm
