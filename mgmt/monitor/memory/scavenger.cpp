#include "mgmt/monitor/memory/scavenger.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "common/rt/timer.h"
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

void StartScavenger() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A thread with nothing to do for a while gives back what it keeps cached, so that the spans a
    // burst used come free as wholes.
    common::rt::SetThreadIdleHook(&ReleaseThreadCache);
    // Both live as long as the timer that uses them, the life of the process.
    static auto* scavenger = new Scavenger();
    static auto* releasing = new std::atomic<bool>(false);
    // The timer's action only looks; handing back (page-table work in the kernel, a few milliseconds
    // of CPU for tens of MiB, in pieces with pauses between them) runs on a task of its own, one at a
    // time.
    common::rt::EveryFunc(common::rt::Seconds(1), [] {
      if (releasing->load()) return;
      const int64_t due = scavenger->Due();
      if (due == 0) return;
      releasing->store(true);
      if (!common::rt::Go("MemRelease", [due] {
            ReleaseFreeBytes(due);
            releasing->store(false);
          })) {
        releasing->store(false);
      }
    });
  });
}

}  // namespace mgmt::monitor::memory
