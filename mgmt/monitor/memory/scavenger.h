#pragma once
// Hands the memory that a burst of work leaves free back to the system within seconds, as a collected
// runtime's scavenger does. The allocator keeps what the program frees for reuse, and after a burst (many
// large answers at once, a client that made the worker hold much) that stays resident for good. Once a
// second the scavenger reads how much lies free; what has lain free since its last look, beyond a few
// MiB kept for the requests to come, goes back to the system. Memory freed and taken again between two
// looks is left alone, so that a busy worker is not made to fault its pages in again and again.
#include <cstdint>
#include <functional>

namespace mgmt::monitor::memory {

// Free bytes the allocator keeps for reuse.
inline constexpr int64_t kScavengeKeep = int64_t{4} << 20;

class Scavenger {
 public:
  // freeBytes: the allocator's free bytes (default ReadFreeBytes).
  explicit Scavenger(std::function<int64_t()> freeBytes = {}, int64_t keep = kScavengeKeep);

  // One look: the bytes to hand back now, those free at this look and at the last one beyond the kept
  // few (0: none). The caller hands them back; the next look counts them as gone.
  int64_t Due();

 private:
  std::function<int64_t()> freeBytes_;
  int64_t keep_;
  int64_t last_ = 0;  // free at the last look, less what that look handed back
};

// Starts the process's scavenger once (later calls only say how that went): a resident task
// ("MemRelease") that looks every second (a read of one counter of the allocator) and hands back what is
// due. False when the task could not start.
bool StartScavenger();

}  // namespace mgmt::monitor::memory
