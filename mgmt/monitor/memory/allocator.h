#pragma once
// The worker's allocator as the memory monitor sees it. A build with the profiling allocator
// (WORKER_HEAP_PROFILE, the default) links gperftools' tcmalloc, which samples allocations with their
// stacks; a build without it (the sanitizer and fuzz builds, whose sanitizer owns malloc) has no heap
// profile, and the memory table then fails.
#include <chrono>
#include <cstdint>
#include <string>

namespace mgmt::monitor::memory {

// Sampling period of the heap profile: on average one sampled allocation per 512 KiB allocated.
inline constexpr int64_t kSamplingPeriod = 524288;

// Turns the allocator's sampling on with kSamplingPeriod, unless the environment names a period of its
// own (TCMALLOC_SAMPLE_PARAMETER; 0 turns sampling off). Called once, first thing in the process.
void StartHeapSampling();

// The allocator's heap sample text; false with the reason when there is none.
bool ReadHeapSample(std::string* text, std::string* err);

// Bytes of the heap in use by the program, as the allocator counts them; false when it does not.
bool ReadHeapInUse(int64_t* bytes);

// Bytes the allocator keeps free and resident for reuse (a read of a few tens of nanoseconds); 0 when it
// does not count them.
int64_t ReadFreeBytes();

// Handing free memory back to the system. The allocator holds the lock of its shared lists while it
// hands back, and a thread that holds it and loses its CPU (a loaded machine, a low priority) keeps
// every thread that needs a span waiting until it runs again, the longer the more CPU it had just used.
// So memory goes back one free span at a time, in turns of at most kReleaseTurn of the releasing thread's
// CPU with a millisecond's pause after each, in which those who waited have the lock; and a turn runs at
// the lowest real-time priority where the process may take one, so that it keeps its CPU until it ends
// (the thread's own policy and nice value come back after it).
inline constexpr std::chrono::microseconds kReleaseTurn{50};
// All of it.
void ReleaseFreeMemory();
// At least that many bytes (in whole free spans), as far as any lie free.
void ReleaseFreeBytes(int64_t bytes);

// Gives the free memory that the calling thread keeps cached for its own next allocations back to the
// allocator's shared lists (whence whole free spans reach the bytes above), keeping the cache itself for
// the thread's next work. For a thread that has nothing to do for a while.
void ReleaseThreadCache();

// The load address of the allocator's own object, whose frames the profile leaves out; none without the
// profiling allocator.
const void* AllocatorObject();

}  // namespace mgmt::monitor::memory
