#include "mgmt/monitor/memory/scavenger.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "mgmt/monitor/memory/allocator.h"

namespace mgmt::monitor::memory {

Scavenger::Scavenger(std::function<int64_t()> freeBytes, int64_t keep)
    : freeBytes_(freeBytes ? std::move(freeBytes) : std::function<int64_t()>(&ReadFreeBytes)), keep_(keep) {}

int64_t Scavenger::Due() {
  const int64_t now = freeBytes_();
  const int64_t lain = std::min(now, last_);
  const int64_t due = lain > keep_ ? lain - keep_ : 0;
  last_ = now - due;
  return due;
}

bool StartScavenger() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    // A thread with nothing to do for a while gives back what it keeps cached, so that the spans a
    // burst used come free as wholes.
    common::rt::SetThreadIdleHook(&ReleaseThreadCache);
    // A look every second; handing back (page-table work in the kernel, a few milliseconds of CPU for
    // tens of MiB, in turns with pauses between them) runs on this task's own thread, which does
    // nothing else: a pool thread that had handed back would take the next request with whatever the
    // release left it (a spent time slice, a low priority), and the release would take a pool thread
    // from the requests.
    started = common::rt::Go("MemRelease", [] {
      Scavenger scavenger;
      for (;;) {
        std::this_thread::sleep_for(common::rt::Seconds(1));
        if (const int64_t due = scavenger.Due(); due > 0) ReleaseFreeBytes(due);
      }
    });
  });
  return started;
}

}  // namespace mgmt::monitor::memory
