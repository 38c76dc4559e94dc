// The profiling allocator: gperftools' tcmalloc, which samples allocations with their stacks.
#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <sched.h>
#include <gperftools/tcmalloc.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>

#include "common/rt/duration.h"
#include "mgmt/monitor/memory/allocator.h"

// tcmalloc's sampling period, read once from TCMALLOC_SAMPLE_PARAMETER when the library starts (0, no
// sampling, without it) and read again whenever a thread picks its next sampling point, so that it
// may be changed while the program runs.
namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead {
extern int64_t FLAGS_tcmalloc_sample_parameter;
}

namespace mgmt::monitor::memory {

void StartHeapSampling() {
  if (std::getenv("TCMALLOC_SAMPLE_PARAMETER") != nullptr) return;
  FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead::FLAGS_tcmalloc_sample_parameter = kSamplingPeriod;
}

bool ReadHeapSample(std::string* text, std::string* err) {
  text->clear();
  MallocExtension::instance()->GetHeapSample(text);
  if (text->find("heap profile:") == std::string::npos) {
    *err = "the allocator gave no heap sample";
    return false;
  }
  return true;
}

bool ReadHeapInUse(int64_t* bytes) {
  size_t v = 0;
  if (!MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &v)) {
    *bytes = 0;
    return false;
  }
  *bytes = static_cast<int64_t>(v);
  return true;
}

int64_t ReadFreeBytes() {
  size_t v = 0;
  return MallocExtension::instance()->GetNumericProperty("tcmalloc.pageheap_free_bytes", &v) ? static_cast<int64_t>(v) : 0;
}

namespace {

// tcmalloc holds its page heap's lock through a whole ReleaseToSystem, an madvise per free span: every
// thread that needs a span meanwhile (a new connection's buffers, a thread cache refilled) waits for all
// of it, and a releasing thread that loses its CPU in the middle keeps them waiting until it runs again.
// So each call hands back one span, a turn of calls lasts kReleaseTurn of this thread's CPU at most, and a
// pause follows each turn. And a turn runs at a real-time priority where the process may take one: a
// thread of a low priority on a busy CPU (the less it counts, the longer it waits to run again after it
// lost its CPU: seconds on a loaded machine) would otherwise keep the lock for that long.
//
// What went back is read from the allocator's count of the bytes it handed back (threads that allocate
// and free meanwhile move its free bytes both ways). A call asks for a page more than the surplus of the
// call before (a span larger than asked for counts towards the calls after it, which then hand back
// nothing until it is spent): so it hands back the next span. Where the surplus was misjudged (another
// thread took released pages back meanwhile), the calls that hand back nothing spend the rest of it.
constexpr int64_t kPage = int64_t{8} << 10;  // tcmalloc's page; a call for less still hands back a span

int64_t ReadReleasedBytes() {
  size_t v = 0;
  return MallocExtension::instance()->GetNumericProperty("tcmalloc.pageheap_unmapped_bytes", &v) ? static_cast<int64_t>(v) : 0;
}

std::chrono::nanoseconds ThreadCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// From construction to destruction the calling thread runs first-in first-out at the lowest real-time
// priority, where the process may (the policy and nice value it had come back after); otherwise as it was.
class RealTimeTurn {
 public:
  RealTimeTurn() {
    const sched_param rt{.sched_priority = 1};
    policy_ = ::sched_getscheduler(0);
    if (const int p = policy_ & ~SCHED_RESET_ON_FORK; p == SCHED_OTHER || p == SCHED_BATCH || p == SCHED_IDLE) {
      raised_ = ::sched_setscheduler(0, SCHED_FIFO, &rt) == 0;
    }
  }
  ~RealTimeTurn() {
    // The nice value stays the thread's through its time at the real-time policy.
    const sched_param back{.sched_priority = 0};
    if (raised_) ::sched_setscheduler(0, policy_, &back);
  }
  RealTimeTurn(const RealTimeTurn&) = delete;
  RealTimeTurn& operator=(const RealTimeTurn&) = delete;

 private:
  int policy_ = SCHED_OTHER;
  bool raised_ = false;
};

void ReleaseInPieces(int64_t bytes) {
  constexpr int kMostEmptyCalls = 1 << 16;  // a misjudged surplus of 512 MiB
  auto* ext = MallocExtension::instance();
  int empty = 0;
  int64_t surplus = 0;
  auto rt = std::make_optional<RealTimeTurn>();
  auto turn = ThreadCpu();
  while (bytes > 0 && ReadFreeBytes() > 0) {
    const int64_t before = ReadReleasedBytes();
    ext->ReleaseToSystem(static_cast<size_t>(surplus + kPage));
    const int64_t gone = ReadReleasedBytes() - before;
    if (gone > 0) {
      bytes -= gone;
      surplus = std::max<int64_t>(0, gone - kPage);
    } else {
      surplus = 0;
      if (++empty == kMostEmptyCalls) return;
    }
    if (bytes > 0 && ThreadCpu() - turn >= kReleaseTurn) {
      rt.reset();
      std::this_thread::sleep_for(common::rt::Millis(1));
      rt.emplace();
      turn = ThreadCpu();
    }
  }
}

}  // namespace

void ReleaseFreeBytes(int64_t bytes) { ReleaseInPieces(bytes); }

void ReleaseFreeMemory() { ReleaseInPieces(INT64_MAX); }

// Keeps the cache's own structures: the thread's next allocation, perhaps a new client's handshake, only
// refills the cache, where building it again would take the page heap's lock.
void ReleaseThreadCache() { MallocExtension::instance()->MarkThreadTemporarilyIdle(); }

const void* AllocatorObject() {
  Dl_info info{};
  return ::dladdr(reinterpret_cast<const void*>(&tc_malloc), &info) != 0 ? info.dli_fbase : nullptr;
}

}  // namespace mgmt::monitor::memory
